#include "detect/net_detector.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <new>

#include <libubus.h>
extern "C" {
#include <libubox/blobmsg.h>
}

#include "core/bus_context.h"
#include "core/container_of.h"
#include "core/log.h"
#include "detect/file_trigger.h"
#include "detect/trigger_info.h"
#include "probe/nameservers.h"
#include "sysinfo/proc_net.h"
#include "sysinfo/status_file.h"

unsigned char g_once_online;

namespace
{

struct net_detector *to_nd(struct detector *dt)
{
	return LV_CONTAINER_OF(dt, net_detector, head);
}

struct net_detector *owner_of(struct QUERY *q)
{
	struct DNS_QUERY *dq = LV_CONTAINER_OF(q, DNS_QUERY, head);
	return LV_CONTAINER_OF(dq, net_detector, query);
}

/* The MAC of the default gateway now, "00:00:00:00:00:00" when there is none. */
const char *gateway_mac()
{
	return util_arp(util_get_defgw(nullptr));
}

void store_mac(struct net_detector *nd, const char *mac)
{
	snprintf(nd->gw_mac, sizeof(nd->gw_mac), "%.*s", NET_DT_MAC_LEN, mac);
}

bool bus_connected(const struct ubus_context *ctx)
{
	return ctx && ctx->sock.fd >= 0 && !ctx->sock.eof;
}

constexpr struct detector k_slots = {
        .start = net_dt_start,
        .stop = net_dt_stop,
        .detect = detect_net,
        .free = net_dt_free,
        .add_trig = detector_add_trig,
        .del_trig = detector_del_trig,
        .owner = nullptr,
        .on_result = nullptr,
        .triggers = {},
};

} // namespace

LV_EXPORT struct detector *net_detector_alloc(dt_result_cb on_result)
{
	static constexpr const char *tag = "net_detector_alloc";
	auto *nd = new (std::nothrow) net_detector{};
	if (!nd) {
		LV_ERR_T(tag, "Failed to allocated NET_DETECTOR: %s", strerror(ENOMEM));
		return nullptr;
	}
	detector_setup(&nd->head, k_slots);
	nd->head.on_result = on_result;
	nd->gw_timer.cb = default_gw_checking_cb;
	dt_stats_init(&nd->stats);

	struct trigger *ft = file_trigger_alloc(DIR_TMP, FILE_RESOLV_CONF, NET_DT_RESOLV_DELAY_S);
	if (!ft) {
		net_dt_free(&nd->head);
		LV_ERR("Failed to add default trigger(s)");
		return nullptr;
	}
	(void)detector_call_add_trig(&nd->head, ft);

	nd->running = 0;
	dns_query_init(&nd->query, net_query_done, net_query_timeout);
	LV_DBG(tag, "NET_DETECTOR allocated");
	return &nd->head;
}

LV_EXPORT void net_dt_start(struct detector *dt, void *owner)
{
	static constexpr const char *tag = "net_dt_start";
	struct net_detector *nd = to_nd(dt);
	if (nd->running)
		return;
	LV_DBG(tag, "NET_DETECTOR starting...");
	dt->owner = owner;
	(void)write_once_online_file(0);
	nd->last_result = DT_UNKNOWN;
	/* go_fast first: it puts a trigger that is not running yet into its fast
	 * mode before it starts */
	detector_notify_triggers(dt, &trigger::go_fast);
	detector_start_triggers(dt);
	nd->gw_mac[0] = '\0';
	uloop_timeout_set(&nd->gw_timer, NET_DT_GW_CHECK_MS);
	(void)detect_net(dt);
	nd->running = 1;
	LV_DBG(tag, "NET_DETECTOR started");
}

LV_EXPORT void net_dt_stop(struct detector *dt)
{
	static constexpr const char *tag = "net_dt_stop";
	struct net_detector *nd = to_nd(dt);
	if (!nd->running)
		return;
	LV_DBG(tag, "NET_DETECTOR stopping...");
	nd->running = 0;
	/* a response or timeout still due is dropped */
	if (nd->query.head.cancel)
		nd->query.head.cancel(&nd->query.head);
	uloop_timeout_cancel(&nd->gw_timer);
	detector_stop_triggers(dt);
	LV_DBG(tag, "NET_DETECTOR stopped");
}

LV_EXPORT void net_dt_free(struct detector *dt)
{
	static constexpr const char *tag = "net_dt_free";
	if (!dt)
		return;
	struct net_detector *nd = to_nd(dt);
	LV_DBG(tag, "NET_DETECTOR freeing...: %p", static_cast<void *>(dt));
	net_dt_stop(dt);
	/* a record that failed half-way through its allocation has no query yet */
	if (nd->query.head.destroy)
		nd->query.head.destroy(&nd->query.head);
	uloop_timeout_cancel(&nd->gw_timer);
	detector_free_triggers(dt, tag);
	delete nd;
	LV_DBG(tag, "NET_DETECTOR freed");
}

LV_EXPORT int detect_net(struct detector *dt)
{
	struct net_detector *nd = to_nd(dt);
	struct QUERY *q = &nd->query.head;
	const bool idle = !q->running;
	const int r = q->send ? q->send(q, nullptr) : LV_FAIL;
	if (r >= 0 && !(idle && q->running)) {
		dt_stats_joined(&nd->stats);
		return LV_OK;
	}
	if (r >= 0 || r != LV_FAIL) {
		dt_stats_check(&nd->stats);
		nd->origin = nd->asking != NET_ORIGIN_OTHER                 ? nd->asking
		             : trigger_saw_stall(detector_firing_trigger()) ? NET_ORIGIN_TRAFFIC
		                                                            : NET_ORIGIN_OTHER;
	}
	if (r >= 0)
		return LV_OK; /* the result comes through net_query_done or net_query_timeout */
	LV_DBG("detect_net", "Failed to detect");
	if (q->reset)
		(void)q->reset(q);
	if (r == LV_FAIL)
		return LV_FAIL;
	set_detection_result(dt, DT_FAILED);
	return LV_FAIL_REPORTED;
}

LV_EXPORT void net_query_done(struct QUERY *query)
{
	struct net_detector *nd = owner_of(query);
	set_detection_result(&nd->head,
	                     dns_query_get_result(&nd->query) ? DT_SUCCEEDED : DT_FAILED);
}

LV_EXPORT void net_query_timeout(struct QUERY *query)
{
	set_detection_result(&owner_of(query)->head, DT_TIMEOUT);
}

LV_EXPORT void set_detection_result(struct detector *dt, int result)
{
	static constexpr const char *tag = "set_detection_result";
	struct net_detector *nd = to_nd(dt);
	LV_DBG(tag, "Internet detection result: %s", detector_result_name(result));
	/* before the query is reset: the cause is read from its last run */
	dt_stats_result(&nd->stats, result, net_dt_cause(nd, result));
	if (result == DT_SUCCEEDED) {
		detector_notify_triggers(dt, &trigger::succeeded);
		detector_notify_triggers(dt, &trigger::go_slow);
		if (!g_once_online)
			(void)write_once_online_file(1); /* a failed write is retried next time */
		(void)send_event_online(0, nd->query.server);
		const char *mac = gateway_mac();
		LV_DBG(tag, "Default GW MAC changed: %s -> %s", nd->gw_mac, mac);
		store_mac(nd, mac);
	} else if (result == DT_FAILED || result == DT_TIMEOUT) {
		detector_notify_triggers(dt, &trigger::failed);
		detector_notify_triggers(dt, &trigger::go_fast);
		/* the next check starts afresh */
		if (nd->query.head.reset)
			(void)nd->query.head.reset(&nd->query.head);
	}
	nd->last_result = result;
	if (dt->on_result)
		dt->on_result(dt, result);
}

LV_EXPORT void default_gw_checking_cb(struct uloop_timeout *timer)
{
	static constexpr const char *tag = "default_gw_checking_cb";
	auto *nd = LV_CONTAINER_OF(timer, net_detector, gw_timer);
	char mac[NET_DT_MAC_LEN + 1];
	snprintf(mac, sizeof(mac), "%.*s", NET_DT_MAC_LEN, gateway_mac());
	/* the zero MAC counts as a value: a gateway that vanishes or comes back
	 * is a change; the first reading after start is only stored */
	if (strncmp(nd->gw_mac, mac, NET_DT_MAC_LEN) != 0) {
		LV_DBG(tag, "Default gw MAC changed: %s -> %s", nd->gw_mac, mac);
		const bool known = nd->gw_mac[0] != '\0';
		store_mac(nd, mac);
		if (known) {
			nd->asking = NET_ORIGIN_GATEWAY;
			(void)detect_net(&nd->head);
			nd->asking = NET_ORIGIN_OTHER;
		}
	}
	uloop_timeout_set(&nd->gw_timer, NET_DT_GW_CHECK_MS);
}

LV_EXPORT int write_once_online_file(int value)
{
	if (write_status_file("once_online", value, "write_once_online_file") != 0)
		return -1;
	g_once_online = static_cast<unsigned char>(value);
	return 0;
}

LV_EXPORT int send_event_online(int status, uint32_t server)
{
	struct ubus_context *ctx = lv_bus_context();
	if (!bus_connected(ctx))
		return UBUS_STATUS_CONNECTION_FAILED;
	if (server == 0)
		return UBUS_STATUS_NO_DATA;
	blob_buf_init(&g_blob_buf, 0);
	blobmsg_add_u32(&g_blob_buf, "status", static_cast<uint32_t>(status));
	blobmsg_add_u32(&g_blob_buf, "nameserver", ntohl(server));
	blobmsg_add_string(&g_blob_buf, "ns_endian(debug)", "Host");
	return ubus_send_event(ctx, "lv.online", g_blob_buf.head);
}

diag_cause net_dt_cause(const struct net_detector *nd, int result)
{
	if (result == DT_SUCCEEDED)
		return DIAG_NONE;
	/* no nameserver known: the node's own resolver was asked */
	const bool no_server = nd->query.server == 0;
	if (result == DT_FAILED) {
		if (nd->query.answers)
			return DIAG_DNS_NON_PUBLIC_ANSWER;
		return no_server ? DIAG_NO_NAMESERVER : DIAG_DNS_ERROR;
	}
	if (no_server)
		return DIAG_NO_NAMESERVER;
	switch (nd->origin) {
	case NET_ORIGIN_TRAFFIC:
		return DIAG_TRAFFIC_STALLED;
	case NET_ORIGIN_GATEWAY:
		return DIAG_GATEWAY_CHANGED;
	default:
		return DIAG_DNS_TIMEOUT;
	}
}
