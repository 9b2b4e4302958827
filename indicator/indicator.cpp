#include "indicator/indicator.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <led.h>
extern "C" {
#include <libubox/blobmsg.h>
}

#include "core/bus_context.h"
#include "core/container_of.h"
#include "core/log.h"
#include "detect/fap_detector.h"
#include "detect/net_detector.h"
#include "indicator/indicator_exchange.h"
#include "indicator/indicator_impl.h"
#include "mesh/devlist.h"
#include "mesh/messenger.h"
#include "indicator/indicator_inputs.h"
#include "sysinfo/status_file.h"

int g_led_conn = -1;
int g_online_written = -1;

namespace
{

constexpr unsigned k_start_conn = CONN_OFFLINE | CONN_UNCERTAIN | CONN_FAP_LOST;
static_assert(k_start_conn == 7);

constexpr int k_led_conn = 1;
constexpr int k_led_mesh = 0;

void setup_timers(indicator *ind)
{
	ind->faked_state_timer.cb = faked_state_timeout_cb;
	ind->net_status_timer.cb = net_status_timeout_cb;
	ind->devlist_timer.cb = devlist_timeout_cb;
	ind->refresh_timer.cb = refresh_timeout_cb;
}

void notify_change(indicator *ind, unsigned value)
{
	/* Before the object is on the bus nobody can be subscribed. */
	if (!ind->ctx || ind->object.id == 0)
		return;
	blob_buf_init(&g_blob_buf, 0);
	blobmsg_add_u32(&g_blob_buf, "status", value);
	ubus_notify(ind->ctx, &ind->object, "lv.change", g_blob_buf.head, -1);
}

/* What else has to happen when the state changed, by role. */
void follow_up(indicator *ind, unsigned old, unsigned nw)
{
	switch (ind->role) {
	case ROLE_AP:
	case ROLE_FAP:
		if ((old ^ nw) & CONN_OFFLINE)
			uloop_timeout_set(&ind->net_status_timer, 0);
		break;
	case ROLE_RE:
		if ((nw & CONN_FAP_LOST) && !(old & CONN_FAP_LOST)) {
			uloop_timeout_set(&ind->net_status_timer, NET_STATUS_LOST_MS);
		} else if (!(nw & CONN_FAP_LOST) && (old & CONN_FAP_LOST)) {
			if (ind->binding != BINDING_DONE)
				zmpcli_finished_cb(&ind->zmp_link, -1);
			uloop_timeout_set(&ind->net_status_timer, 0);
		}
		break;
	default: /* ROLE_UNKNOWN */
		break;
	}
}

indicator *owner_of(struct detector *dt)
{
	return static_cast<indicator *>(dt->owner);
}

/* The Indicator that took the result, or null when it was none. */
indicator *detector_result(struct detector *dt, int result, unsigned bit)
{
	indicator *ind = owner_of(dt);
	if (!ind)
		return nullptr;
	diag_detector_result(ind, dt, result);
	switch (result) {
	case DT_SUCCEEDED:
		set_connectivity(ind, ind->conn & ~bit);
		return ind;
	case DT_FAILED:
	case DT_TIMEOUT:
		set_connectivity(ind, ind->conn | bit);
		return ind;
	default:
		return nullptr;
	}
}

} // namespace

LV_EXPORT const char *conn_name(unsigned conn)
{
	if (conn & CONN_FAP_LOST)
		return "FAP.LOST";
	if (conn & CONN_OFFLINE)
		return conn & CONN_UNCERTAIN ? "(Uncertainly) OFFLINE" : "OFFLINE";
	return conn & CONN_UNCERTAIN ? "(Uncertainly) ONLINE" : "ONLINE";
}

LV_EXPORT uint32_t status_word(const struct indicator *ind)
{
	auto field = [](long v, unsigned bits, unsigned shift) {
		return (static_cast<uint32_t>(v) & ((1u << bits) - 1)) << shift;
	};
	return field(ind->binding, 4, 28) | field(ind->mode, 4, 24) | field(ind->net_type, 4, 20) |
	       field(ind->role, 4, 16) | field(ind->link, 8, 8) | field(ind->conn, 8, 0);
}

LV_EXPORT struct indicator *indicator_alloc(void)
{
	auto *ind = new (std::nothrow) indicator{};
	if (!ind) {
		LV_ERR_T("indicator_alloc", "calloc: %s", strerror(errno));
		return nullptr;
	}
	ind->net_detector = net_detector_alloc(net_detect_cb);
	ind->fap_detector = fap_detector_alloc(fap_detect_cb);
	if (!ind->net_detector || !ind->fap_detector) {
		/* the detector that failed has logged why */
		detector_call_free(ind->fap_detector);
		detector_call_free(ind->net_detector);
		delete ind;
		return nullptr;
	}
	setup_timers(ind);
	zmp_init(&ind->zmp_link);
	ind->zmp_link.data_cb = zmpcli_data_cb;
	ind->zmp_link.finished_cb = zmpcli_finished_cb;
	LV_DBG("indicator_alloc", "Indicator allocated: %p", static_cast<void *>(ind));
	return ind;
}

LV_EXPORT int indicator_start(struct indicator *ind, struct ubus_context *ctx,
                              struct messenger *messenger)
{
	if (ind->running)
		return 0;
	LV_DBG("indicator_start", "Indicator starting...");
	if (messenger) {
		messenger->owner = ind;
		messenger->get_inet = indicator_get_inet;
		messenger->set_inet = indicator_set_inet;
		/* its failures make a satellite ask less often */
		messenger->request_done = indicator_request_done;
		messenger->notify_done = indicator_notify_done;
	} else {
		LV_ERR("MESSENGER is NULL");
	}

	ind->conn = k_start_conn;
	ind->binding = BINDING_INIT;
	ind->messenger = messenger;
	ind->ctx = ctx;
	ind->running = true;
	ind->link = LINK_WAN | LINK_LAN;
	ind->mode = MODE_UNKNOWN;
	ind->role = ROLE_UNKNOWN;
	ind->net_type = ROLE_UNKNOWN;
	ind->ap_mac[0] = '\0';
	ind->first_result_pending = true;
	ind->notify_failures = 0;
	ind->request_failures = 0;
	diag_start(ind);

	(void)write_connectivity_to_file(MODE_UNKNOWN, ROLE_UNKNOWN, k_start_conn);

	indicator_watch(ind, "work_mode", ind->work_mode_watch, true);
	setup_timers(ind);
	uloop_timeout_set(&ind->refresh_timer, NET_STATUS_REPEAT_MS);

	node_mode m = util_get_mode(nullptr);
	if (m != MODE_UNKNOWN)
		set_binding(ind, BINDING_DONE);
	set_mode(ind, m);
	update_work_mode(ind);
	LV_DBG("indicator_start", "Indicator started: mode=%s role=%s", node_mode_name(ind->mode),
	       node_role_name(ind->role));

	return init_ubus(ind);
}

LV_EXPORT void indicator_stop(struct indicator *ind)
{
	if (!ind->running)
		return;
	if (ind->ctx) {
		if (ind->link_event.obj.id != 0)
			(void)ubus_remove_object(ind->ctx, &ind->link_event.obj);
		diag_remove_object(ind);
		if (ind->object.id != 0)
			(void)ubus_remove_object(ind->ctx, &ind->object);
	}
	ind->ctx = nullptr;
	(void)msger_stop(ind->messenger);
	detector_call_stop(ind->active_detector);
	uloop_timeout_cancel(&ind->faked_state_timer);
	uloop_timeout_cancel(&ind->net_status_timer);
	uloop_timeout_cancel(&ind->devlist_timer);
	uloop_timeout_cancel(&ind->refresh_timer);
	indicator_unwatch("work_mode", ind->work_mode_watch);
	indicator_unwatch("group-info", ind->group_info_watch);
	indicator_unwatch("is_binded", ind->is_binded_watch);
	ind->running = false;
	LV_DBG("indicator_stop", "Indicator stopped");
}

LV_EXPORT void indicator_free(struct indicator *ind)
{
	if (!ind)
		return;
	indicator_stop(ind);
	/* a record that never ran may still have armed timers (state set by hand) */
	uloop_timeout_cancel(&ind->faked_state_timer);
	uloop_timeout_cancel(&ind->net_status_timer);
	uloop_timeout_cancel(&ind->devlist_timer);
	uloop_timeout_cancel(&ind->refresh_timer);
	zmp_release(&ind->zmp_link);
	devlist_free(ind->devlist);
	ind->devlist = nullptr;
	indicator_drop_trigger(ind);
	detector_call_free(ind->fap_detector);
	detector_call_free(ind->net_detector);
	LV_DBG("indicator_free", "Indicator freed: %p", static_cast<void *>(ind));
	delete ind;
}

void indicator_drop_trigger(struct indicator *ind)
{
	if (!ind->trigger)
		return;
	/* -1 when it is not in: nothing to take out */
	(void)detector_call_del_trig(ind->net_detector, ind->trigger);
	trigger_call_free(ind->trigger);
	ind->trigger = nullptr;
}

LV_EXPORT bool indicator_running(const struct indicator *ind)
{
	return ind->running;
}

LV_EXPORT void set_connectivity(struct indicator *ind, unsigned requested)
{
	unsigned nw = requested & ~CONN_UNCERTAIN;
	if (ind->role == ROLE_FAP)
		nw &= ~CONN_FAP_LOST;
	else if (ind->role == ROLE_AP)
		nw |= CONN_FAP_LOST;

	invoke_led(ind, nw);
	(void)write_connectivity_to_file(ind->mode, ind->role, nw);

	unsigned old = ind->conn;
	if (nw == (old & ~CONN_UNCERTAIN)) {
		diag_refresh(ind); /* the cause may have changed */
		return;
	}
	/* stored first: whoever the notification reaches may ask "get" at once */
	ind->conn = nw;
	notify_change(ind, nw);
	follow_up(ind, old, nw);
	LV_NOTE("Connectivity changed: %s(0x%x) -> %s(0x%x)", conn_name(old), old, conn_name(nw),
	        nw);
	diag_refresh(ind);
}

LV_EXPORT void invoke_led(struct indicator *ind, unsigned value)
{
	if (ind->binding != BINDING_DONE)
		return;
	int v = 2;
	if (!(value & CONN_FAP_LOST) && ind->net_type == ROLE_FAP)
		v = (value & CONN_OFFLINE) ? 1 : 0;
	if (v == g_led_conn)
		return;
	g_led_conn = v;
	LV_INFO("<%08x> Invoke led: conn[%d]", status_word(ind), v);
	(void)led_send_delay(k_led_conn, v, 0, 0);
}

LV_EXPORT int write_connectivity_to_file(node_mode mode, node_role role, unsigned value)
{
	bool by_offline = role == ROLE_AP || role == ROLE_FAP || mode == MODE_UNKNOWN;
	int v = by_offline ? (value & CONN_OFFLINE ? 1 : 0) : (value & CONN_FAP_LOST ? 1 : 0);
	if (v == g_online_written)
		return 0;
	if (write_status_file("is_online", v, "write_connectivity_to_file") != 0)
		return -1;
	g_online_written = v;
	return 0;
}

LV_EXPORT void set_binding(struct indicator *ind, int state)
{
	if (state == ind->binding)
		return;
	LV_NOTE("BINDING state: %d -> %d", ind->binding, state);
	ind->binding = state;
	diag_refresh(ind);
	switch (state) {
	case BINDING_NONE:
		(void)led_send_delay(k_led_mesh, 0, 0, 0);
		break;
	case BINDING_RE:
		uloop_timeout_set(&ind->faked_state_timer, FAKED_STATE_RE_MS);
		break;
	case BINDING_AP:
		uloop_timeout_set(&ind->faked_state_timer, FAKED_STATE_AP_MS);
		break;
	case BINDING_DONE:
		invoke_led(ind, ind->conn);
		(void)led_send_delay(k_led_mesh, -1, 0, 0);
		break;
	default:
		break;
	}
}

/* Never cancelled by a later binding change: whatever the state is when it
 * expires, an unbound node counts as bound from then on. */
LV_EXPORT void faked_state_timeout_cb(struct uloop_timeout *timer)
{
	auto *ind = LV_CONTAINER_OF(timer, indicator, faked_state_timer);
	LV_INFO("<%08x> Faked state timeout", status_word(ind));
	if (ind->binding != BINDING_DONE)
		set_binding(ind, BINDING_DONE);
}

LV_EXPORT void net_detect_cb(struct detector *dt, int result)
{
	if (indicator *ind = detector_result(dt, result, CONN_OFFLINE))
		pass_on_first_result(ind);
}

LV_EXPORT void fap_detect_cb(struct detector *dt, int result)
{
	(void)detector_result(dt, result, CONN_FAP_LOST);
}
