/* The Indicator's side of the Internet-state exchange with the mesh: when a
 * main AP sends its state and to whom, when a satellite asks for it, and what
 * the Indicator does with what arrives, from the messenger, from the device
 * list and from a direct request through zmpcli. */

#include "indicator/indicator_exchange.h"

#include <cstring>

extern "C" {
#include <libubox/blobmsg.h>
}

#include "core/container_of.h"
#include "core/log.h"
#include "indicator/indicator_impl.h"
#include "mesh/devlist.h"
#include "mesh/messenger.h"
#include "sysinfo/find_attr.h"
#include "sysinfo/proc_net.h"

namespace
{

indicator *from_owner(void *owner)
{
	return static_cast<indicator *>(owner);
}

bool is_online(const indicator *ind)
{
	return !(ind->conn & CONN_OFFLINE);
}

} // namespace

LV_EXPORT bool indicator_get_inet(void *owner)
{
	return is_online(from_owner(owner));
}

LV_EXPORT void indicator_set_inet(void *owner, bool up)
{
	indicator *ind = from_owner(owner);
	diag_heard(ind, up,
	           g_messenger_path == MESSENGER_PATH_TIPC   ? DIAG_PATH_TIPC
	           : g_messenger_path == MESSENGER_PATH_SYNC ? DIAG_PATH_SYNC
	                                                     : DIAG_PATH_NONE);
	set_connectivity(ind, up ? ind->conn & ~CONN_OFFLINE : ind->conn | CONN_OFFLINE);
	/* the answer ends the repeated requests and a pending "lost" time-out */
	uloop_timeout_cancel(&ind->net_status_timer);
	ind->request_failures = 0;
	if (ind->binding == BINDING_RE)
		set_binding(ind, BINDING_DONE);
}

int retry_delay_ms(int failures)
{
	int delay = NET_STATUS_RESEND_MS;
	for (int i = 1; i < failures && delay < NET_STATUS_RETRY_MAX_MS; i++)
		delay *= 2;
	return delay < NET_STATUS_RETRY_MAX_MS ? delay : NET_STATUS_RETRY_MAX_MS;
}

LV_EXPORT void indicator_notify_done(void *owner, int code)
{
	indicator *ind = from_owner(owner);
	diag_notify_done(ind, code);
	if (ind->role != ROLE_FAP)
		return;
	if (code == 0) {
		ind->notify_failures = 0;
		return;
	}
	/* sent again, later each time while it keeps failing (no sync daemon) */
	ind->notify_failures++;
	uloop_timeout_set(&ind->net_status_timer, retry_delay_ms(ind->notify_failures));
}

void indicator_request_done(void *owner, int code)
{
	indicator *ind = from_owner(owner);
	diag_request_done(ind, code);
	if (ind->role != ROLE_RE)
		return;
	if (code == 0) {
		ind->request_failures = 0;
		return;
	}
	ind->request_failures++;
	/* only the requests' own repetition waits longer, never the "lost"
	 * time-out, and nothing is asked once a state came */
	if (ind->net_status_timer.pending && !(ind->conn & CONN_FAP_LOST))
		uloop_timeout_set(&ind->net_status_timer, retry_delay_ms(ind->request_failures));
}

LV_EXPORT int msger_notify_inet(struct indicator *ind, bool up, const char *target)
{
	struct messenger *m = ind->messenger;
	diag_notify_sent(ind, m && m->notify_inet);
	if (!m || !m->notify_inet) {
		LV_DBG("msger_notify_inet", "MESSENGER NULL");
		return 1;
	}
	return m->notify_inet(m, up, target);
}

LV_EXPORT int notify_inet(struct indicator *ind, bool up, const char *target)
{
	/* Only the main AP speaks for the mesh: any other role counts itself
	 * offline by its own rules, and its word would override the main AP's. */
	if (ind->role != ROLE_FAP)
		return 0;
	const char *word = up ? "up" : "down";
	if (!target)
		LV_INFO("Notify inet.%s", word);
	else
		LV_DBG("notify_inet", "Notify inet.%s: %s", word, lv_log_escape(target).text);
	return msger_notify_inet(ind, up, target);
}

LV_EXPORT void msger_request_inet(struct indicator *ind)
{
	struct messenger *m = ind->messenger;
	diag_request_sent(ind, m && m->request_inet);
	if (!m || !m->request_inet) {
		LV_DBG("msger_request_inet", "MESSENGER NULL");
		return;
	}
	m->request_inet(m);
}

LV_EXPORT void net_status_timeout_cb(struct uloop_timeout *t)
{
	auto *ind = LV_CONTAINER_OF(t, indicator, net_status_timer);
	if (ind->role == ROLE_FAP) {
		LV_DBG("net_status_timeout_cb", "Send netstat");
		/* repeated in every mode: a satellite that missed a message, or
		 * took a wrong one, must not keep it */
		uloop_timeout_set(&ind->net_status_timer, NET_STATUS_REPEAT_MS);
		notify_inet(ind, is_online(ind), nullptr);
		return;
	}
	if (ind->conn & CONN_FAP_LOST) {
		LV_DBG("net_status_timeout_cb", "AP lost for some time");
		diag_lost_long(ind);
		set_connectivity(ind, ind->conn | CONN_OFFLINE);
		return;
	}
	LV_DBG("net_status_timeout_cb", "Request netstat");
	if (ind->role != ROLE_RE)
		return;
	LV_INFO("Request inet");
	uloop_timeout_set(&ind->net_status_timer, ind->request_failures > 0
	                                                  ? retry_delay_ms(ind->request_failures)
	                                                  : NET_STATUS_REQUEST_MS);
	msger_request_inet(ind);
}

void refresh_timeout_cb(struct uloop_timeout *t)
{
	auto *ind = LV_CONTAINER_OF(t, indicator, refresh_timer);
	uloop_timeout_set(t, NET_STATUS_REPEAT_MS);
	/* a satellite that sees its main AP and is not asking already */
	if (ind->role != ROLE_RE || (ind->conn & CONN_FAP_LOST) || ind->net_status_timer.pending)
		return;
	LV_DBG("refresh_timeout_cb", "Refresh netstat");
	msger_request_inet(ind);
}

void pass_on_first_result(struct indicator *ind)
{
	if (!ind->first_result_pending || ind->role != ROLE_FAP)
		return;
	ind->first_result_pending = false;
	uloop_timeout_set(&ind->net_status_timer, 0);
}

LV_EXPORT void devlist_timeout_cb(struct uloop_timeout *t)
{
	auto *ind = LV_CONTAINER_OF(t, indicator, devlist_timer);
	if (!ind->devlist) {
		ind->devlist = devlist_alloc(dev_update_cb, ind);
		if (!ind->devlist) {
			LV_ERR("Failed to allocate DEV_LIST");
			uloop_timeout_set(&ind->devlist_timer, DEVLIST_RETRY_MS);
			return;
		}
	}
	if (ind->mode != MODE_AP)
		return;
	int k = 1;
	struct DEV *dev = devlist_next(ind->devlist, ROLE_RE, false);
	if (dev) {
		notify_inet(ind, is_online(ind), dev->id);
		int n = devlist_count(ind->devlist, ROLE_RE);
		if (n >= 1 && n <= 5)
			k = 6 / n;
	}
	uloop_timeout_set(&ind->devlist_timer, k * DEVLIST_NOTIFY_STEP_MS);
}

LV_EXPORT int dev_update_cb(struct dev_event *event, void *owner)
{
	indicator *ind = from_owner(owner);
	if (ind->role == ROLE_FAP && !is_ap_role(event->dev->role) &&
	    !(event->flags & DEV_REMOVED)) {
		uloop_timeout_set(&ind->net_status_timer, NET_STATUS_RESEND_MS);
		LV_INFO("Dev %s updated: %02x", lv_log_escape(event->dev->id).text, event->flags);
	}
	return 0;
}

LV_EXPORT void zmpcli_data_cb(struct zmp_client *client, struct blob_attr *msg)
{
	auto *ind = LV_CONTAINER_OF(client, indicator, zmp_link);
	LV_DBG("zmpcli_data_cb", "zmpcli responded");
	struct blob_attr *conn = util_find_attr(msg, BLOBMSG_TYPE_INT32, "result", "conn",
	                                        static_cast<char *>(nullptr));
	if (!conn)
		return;
	diag_heard(ind, !(blobmsg_get_u32(conn) & 1), DIAG_PATH_DIRECT);
	if (blobmsg_get_u32(conn) & 1)
		set_connectivity(ind, ind->conn | CONN_OFFLINE);
	else
		set_connectivity(ind, ind->conn & ~CONN_OFFLINE);
	set_binding(ind, BINDING_DONE);
}

LV_EXPORT void zmpcli_finished_cb(struct zmp_client *client, int code)
{
	auto *ind = LV_CONTAINER_OF(client, indicator, zmp_link);
	diag_direct_request(ind, code);
	if (code == 0)
		return;
	/* A failed run is not repeated: the client still counts as busy while
	 * it reports, so this send is refused ("Busy sending"). */
	uint32_t addr = ind->ap_mac[0] ? util_rarp(ind->ap_mac) : 0;
	zmp_send(client, addr, ZMP_OP_INET_REQUEST, nullptr, ZMP_DIRECT_TIMEOUT_S);
	LV_DBG("zmpcli_finished_cb", "zmpcli called");
}
