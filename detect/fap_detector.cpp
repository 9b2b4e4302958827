#include "detect/fap_detector.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/container_of.h"
#include "core/log.h"
#include "detect/timer_trigger.h"
#include "probe/ping_query.h"
#include "sysinfo/proc_net.h"
#include "sysinfo/work_mode.h"
#include "watch/file_watch.h"

namespace
{

constexpr const char *k_work_mode_dir = "/tmp";
constexpr const char *k_work_mode_name = "work_mode";

constexpr struct detector k_slots = {
        .start = fap_dt_start,
        .stop = fap_dt_stop,
        .detect = detect_fap,
        .free = fap_dt_free,
        .add_trig = detector_add_trig,
        .del_trig = detector_del_trig,
        .owner = nullptr,
        .on_result = nullptr,
        .triggers = {},
};

fap_detector *fap_of(struct detector *dt)
{
	return LV_CONTAINER_OF(dt, fap_detector, head);
}

/* The main AP's MAC as /tmp/work_mode tells it now, in the detector's own
 * copy; the address found for another MAC is forgotten. */
void read_cap_mac(fap_detector *fd)
{
	work_mode_info info{};
	if (util_get_work_mode(&info) != 0 || !info.cap_mac) {
		fd->cap_mac = nullptr;
		fd->cap_addr = 0;
		return;
	}
	if (!fd->cap_mac || strcmp(fd->cap_mac_buf, info.cap_mac) != 0)
		fd->cap_addr = 0;
	snprintf(fd->cap_mac_buf, sizeof(fd->cap_mac_buf), "%s", info.cap_mac);
	fd->cap_mac = fd->cap_mac_buf;
}

/* The main AP's address: from a complete ARP entry, else the one last found
 * for the same MAC. A silent main AP's entry fails and stays failed until
 * something is sent there, so the burst itself must go out for the kernel
 * to resolve the entry once the main AP answers again. 0 for none. */
uint32_t main_ap_address(fap_detector *fd)
{
	const uint32_t found = util_rarp(fd->cap_mac);
	if (found != 0) {
		fd->cap_addr = found;
		return found;
	}
	if (fd->cap_mac && fd->cap_addr != 0)
		LV_DBG("detect_fap", "No ARP entry for %s: pinging its last address (%08x)",
		       lv_log_escape(fd->cap_mac).text, ntohl(fd->cap_addr));
	return fd->cap_mac ? fd->cap_addr : 0;
}

/* Without an address for the main AP's MAC, the default gateway is sent an
 * echo burst (one at a time) so that its neighbour entry is learnt: when the
 * gateway is the main AP, the next check finds the MAC in the ARP table. The
 * probe's replies are logged and count for nothing. */
void gateway_answered(struct QUERY *query)
{
	const PING_QUERY *p = LV_CONTAINER_OF(query, PING_QUERY, head);
	LV_DBG("detect_fap", "%d(of %d) replies from the default gateway", p->received,
	       p->expected);
}

void probe_gateway(fap_detector *fd)
{
	if (fd->gw_probe && fd->gw_probe->head.running)
		return; /* the table is read only when a burst can go */
	const uint32_t gw = util_get_defgw(nullptr);
	if (gw == 0)
		return;
	if (!fd->gw_probe) {
		fd->gw_probe = ping_query_alloc(gateway_answered, gateway_answered);
		if (!fd->gw_probe)
			return;
	}
	if (fd->gw_probe->head.send(&fd->gw_probe->head, &gw) > 0)
		LV_DBG("detect_fap", "No address known for %s: pinging the default gateway (%08x)",
		       lv_log_escape(fd->cap_mac).text, ntohl(gw));
	else
		(void)fd->gw_probe->head.reset(&fd->gw_probe->head);
}

/* No check could be run: the triggers hear of it, nothing is counted. */
int no_check(fap_detector *fd)
{
	detector_notify_triggers(&fd->head, &trigger::failed);
	return LV_FAIL;
}

/* The first idle probe, or a new one while fewer than max_queries run. */
PING_QUERY *pick_query(fap_detector *fd)
{
	int busy = 0;
	QUERY *q;
	list_for_each_entry(q, &fd->queries, link)
	{
		if (!q->running)
			return LV_CONTAINER_OF(q, PING_QUERY, head);
		busy++;
	}
	if (busy >= fd->max_queries) {
		LV_ERR("Over %d queries existed", busy);
		return nullptr;
	}
	PING_QUERY *p = ping_query_alloc(query_responded_cb, query_responded_cb);
	if (!p)
		return nullptr;
	list_add_tail(&p->head.link, &fd->queries);
	p->head.owner = fd;
	return p;
}

} // namespace

LV_EXPORT struct detector *fap_detector_alloc(dt_result_cb on_result)
{
	static constexpr const char *tag = "fap_detector_alloc";
	auto *fd = new (std::nothrow) fap_detector{};
	if (!fd) {
		LV_ERR_T(tag, "Failed to allocated FAP_DETECTOR: %s", strerror(ENOMEM));
		return nullptr;
	}
	detector_setup(&fd->head, k_slots);
	fd->head.on_result = on_result;
	/* without its timer the detector still checks on start and on demand */
	if (struct trigger *t =
	            timer_trigger_alloc(TRIG_FAST, FAP_CHECK_INTERVAL, FAP_CHECK_INTERVAL))
		(void)detector_call_add_trig(&fd->head, t);
	INIT_LIST_HEAD(&fd->queries);
	fd->running = 0;
	fd->speed_threshold = FAP_SPEED_THRESHOLD;
	fd->max_queries = FAP_MAX_QUERIES;
	fd->last_result = DT_UNKNOWN;
	fd->cap_mac = nullptr;
	fd->cap_addr = 0;
	fd->gw_probe = nullptr;
	fd->speed = 0.0;
	dt_stats_init(&fd->stats);
	fd->fail_cause = DIAG_MAIN_AP_UNREACHABLE;
	LV_DBG(tag, "FAP_DETECTOR allocated");
	return &fd->head;
}

LV_EXPORT void fap_dt_start(struct detector *dt, void *owner)
{
	static constexpr const char *tag = "fap_dt_start";
	fap_detector *fd = fap_of(dt);
	if (fd->running)
		return;
	LV_DBG(tag, "FAP_DETECTOR starting...");
	dt->owner = owner;
	fd->running = 1;
	fd->last_result = DT_UNKNOWN;
	fd->failures = 0;
	read_cap_mac(fd);
	fd->work_mode_watch =
	        file_watch_add(k_work_mode_dir, k_work_mode_name, fap_work_mode_changed, fd, true);
	detector_start_triggers(dt);
	(void)util_get_netdev_speed(FAP_WIFI_PATTERN, NETDEV_SPEED_MAX); /* the rate's baseline */
	(void)detect_fap(dt);
	LV_DBG(tag, "FAP_DETECTOR started");
}

LV_EXPORT int fap_work_mode_changed(const char *, const char *, uint32_t, void *priv)
{
	read_cap_mac(static_cast<fap_detector *>(priv));
	return 0;
}

LV_EXPORT void fap_dt_stop(struct detector *dt)
{
	static constexpr const char *tag = "fap_dt_stop";
	fap_detector *fd = fap_of(dt);
	if (!fd->running)
		return;
	LV_DBG(tag, "FAP_DETECTOR stopping...");
	QUERY *q;
	list_for_each_entry(q, &fd->queries, link)
	{
		if (q->cancel)
			q->cancel(q);
	}
	if (fd->gw_probe)
		fd->gw_probe->head.cancel(&fd->gw_probe->head);
	detector_stop_triggers(dt);
	if (fd->work_mode_watch)
		(void)file_watch_del(k_work_mode_dir, k_work_mode_name, fd->work_mode_watch);
	fd->work_mode_watch = nullptr;
	fd->running = 0;
	LV_DBG(tag, "FAP_DETECTOR stopped");
}

LV_EXPORT void fap_dt_free(struct detector *dt)
{
	if (!dt)
		return;
	fap_detector *fd = fap_of(dt);
	fap_dt_stop(dt);
	QUERY *q, *next;
	list_for_each_entry_safe(q, next, &fd->queries, link)
	{
		if (q->destroy)
			q->destroy(q); /* one made by ping_query_alloc frees itself */
	}
	INIT_LIST_HEAD(&fd->queries);
	if (fd->gw_probe)
		fd->gw_probe->head.destroy(&fd->gw_probe->head);
	detector_free_triggers(dt, "fap_dt_free");
	delete fd;
	LV_DBG("fap_dt_free", "FAP_DETECTOR freed");
}

LV_EXPORT int detect_fap(struct detector *dt)
{
	static constexpr const char *tag = "detect_fap";
	fap_detector *fd = fap_of(dt);
	uint32_t target = main_ap_address(fd);
	if (target == 0) {
		LV_DBG(tag, "Dest IP (%08x) is invalid; Fail detection", ntohl(target));
		if (fd->cap_mac)
			probe_gateway(fd);
		dt_stats_check(&fd->stats);
		fd->fail_cause = DIAG_MAIN_AP_NOT_FOUND;
		fap_set_result(dt, DT_FAILED);
		return LV_FAIL_REPORTED;
	}
	fd->speed = util_get_netdev_speed(FAP_WIFI_PATTERN, NETDEV_SPEED_MAX);
	if (fd->speed < 0)
		return no_check(fd);
	LV_DBG(tag, "wifi*: %.3f Mbps", fd->speed);
	if (fd->speed > fd->speed_threshold) {
		dt_stats_check(&fd->stats);
		fap_set_result(dt, DT_SUCCEEDED);
		LV_DBG(tag, "%d PING packets sent", 0);
		return LV_OK;
	}

	PING_QUERY *p = pick_query(fd);
	if (!p) {
		LV_DBG(tag, "Failed to detect");
		return no_check(fd);
	}
	const int sent = p->head.send(&p->head, &target);
	dt_stats_check(&fd->stats);
	if (sent >= 0) {
		LV_DBG(tag, "%d PING packets sent", sent);
		return LV_OK;
	}
	LV_DBG(tag, "Failed to detect");
	(void)p->head.reset(&p->head);
	/* requests that cannot go out (no route, no raw socket) are a failed
	 * check: a satellite cut off this way must end up reporting it */
	fap_set_result(dt, DT_FAILED);
	return LV_FAIL_REPORTED;
}

LV_EXPORT void query_responded_cb(struct QUERY *query)
{
	const PING_QUERY *p = LV_CONTAINER_OF(query, PING_QUERY, head);
	const int received = p->received, expected = p->expected;
	const double rtt_sum = p->rtt_sum;
	const int result = received > 0 && received <= expected ? DT_SUCCEEDED : DT_TIMEOUT;
	if (query->owner)
		fap_set_result(&static_cast<fap_detector *>(query->owner)->head, result);
	/* no replies: no mean, rtt_sum (-1) stands for it */
	const double mean = received > 0 ? rtt_sum / received : rtt_sum;
	LV_DBG("query_responded_cb", "%d(of %d) PONG packets received: %.3fms", received, expected,
	       mean);
}

LV_EXPORT void fap_set_result(struct detector *dt, int result)
{
	fap_detector *fd = fap_of(dt);
	fd->last_result = result;
	dt_stats_result(&fd->stats, result, static_cast<diag_cause>(fd->fail_cause));
	fd->fail_cause = DIAG_MAIN_AP_UNREACHABLE;
	if (result == DT_SUCCEEDED) {
		fd->failures = 0;
		detector_report(dt, DT_SUCCEEDED);
		return;
	}
	detector_notify_triggers(dt, &trigger::failed);
	if (++fd->failures <= FAP_FAILURE_GRACE)
		return;
	detector_notify_triggers(dt, &trigger::go_fast);
	if (dt->on_result)
		dt->on_result(dt, result);
}
