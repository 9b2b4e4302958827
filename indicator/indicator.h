#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <libubus.h>
extern "C" {
#include <libubox/uloop.h>
}

#include "core/export.h"
#include "detect/detector.h"
#include "indicator/indicator_diag.h"
#include "mesh/zmp_client.h"
#include "sysinfo/work_mode.h"

/* The Indicator: what the node knows about itself, folded into one
 * connectivity state that it shows on the LED, writes to /tmp/is_online,
 * announces as "lv.change" and answers on its bus object "lv".
 *
 * Only the event-loop thread touches it. */

/* Connectivity state, a bit set. */
enum : unsigned {
	CONN_OFFLINE = 1,   /* no Internet access */
	CONN_UNCERTAIN = 2, /* not evaluated since the Indicator started */
	CONN_FAP_LOST = 4,  /* main AP unreachable (or the role has none) */
};

/* Binding state; the connectivity LED is driven only in BINDING_DONE. */
enum : int {
	BINDING_INIT = -1,
	BINDING_NONE = 0,
	BINDING_RE = 1,
	BINDING_AP = 2,
	BINDING_DONE = 3,
};

/* Link state, a bit set changed by link events. */
enum : unsigned {
	LINK_WAN = 1,
	LINK_LAN = 2,
};

struct messenger;
struct DEV_LIST;

enum : int { INDICATOR_MAC_LEN = 17 };

struct indicator {
	bool running;
	unsigned conn;
	int binding;
	unsigned link;
	node_mode mode;
	node_role role;
	node_role net_type;
	char ap_mac[INDICATOR_MAC_LEN + 1]; /* the main AP's MAC; empty for none */

	void *work_mode_watch;
	void *is_binded_watch;
	void *group_info_watch;

	struct detector *net_detector;
	struct detector *fap_detector;
	struct detector *active_detector; /* last started; not owned separately */
	/* made for net_detector; always the Indicator's: lent to the detector by
	 * add_trig and freed only by indicator_drop_trigger, never with it */
	struct trigger *trigger;

	struct uloop_timeout faked_state_timer;
	struct uloop_timeout net_status_timer;
	struct uloop_timeout devlist_timer;
	/* The next Internet detection result goes to the mesh even when it
	 * changes nothing: set at start and on becoming the main AP, whose
	 * satellites may still hold a state from before (the services of an
	 * earlier run are gone, nothing else would tell them). */
	bool first_result_pending;
	/* A satellite takes the main AP's state again now and then: where a
	 * repetition changes nothing it could see (a TIPC service published
	 * again raises no event), a lost or spurious message would stand. */
	struct uloop_timeout refresh_timer;
	/* Notifications (main AP) and requests (satellite) failed in a row: the
	 * next try waits longer each time. */
	int notify_failures;
	int request_failures;

	struct zmp_client zmp_link; /* direct requests to the main AP */

	struct messenger *messenger; /* not owned */
	struct ubus_context *ctx;    /* not owned; null while stopped */
	struct ubus_object object;   /* "lv" */
	struct ubus_event_handler link_event;

	struct DEV_LIST *devlist; /* owned */

	struct indicator_diag diag; /* causes, history, "lv.diag" */
};

static_assert(std::is_standard_layout_v<indicator>);

/* Last connectivity value sent to the LED and last value written to
 * /tmp/is_online; -1 until the first one. They outlive stop and start. */
extern int g_led_conn;
extern int g_online_written;

LV_EXPORT struct indicator *indicator_alloc(void);
/* 0, or -1 when the bus object or the event handler cannot be added (the
 * Indicator then runs without its bus interface). */
LV_EXPORT int indicator_start(struct indicator *ind, struct ubus_context *ctx,
                              struct messenger *messenger);
LV_EXPORT void indicator_stop(struct indicator *ind);
LV_EXPORT void indicator_free(struct indicator *ind);
LV_EXPORT bool indicator_running(const struct indicator *ind);

/* The only way conn changes after start: applies the role masks, drives the
 * LED and /tmp/is_online, and on a change notifies "lv.change", arms the
 * follow-up timers and logs it. */
LV_EXPORT void set_connectivity(struct indicator *ind, unsigned requested);
LV_EXPORT void invoke_led(struct indicator *ind, unsigned value);
/* 0, or -1 when /tmp/is_online cannot be written (tried again next call). */
LV_EXPORT int write_connectivity_to_file(node_mode mode, node_role role, unsigned value);
LV_EXPORT void set_binding(struct indicator *ind, int state);
LV_EXPORT void faked_state_timeout_cb(struct uloop_timeout *timer);

/* Result callbacks of the Internet and main-AP detectors. */
LV_EXPORT void net_detect_cb(struct detector *dt, int result);
LV_EXPORT void fap_detect_cb(struct detector *dt, int result);

/* "FAP.LOST", "OFFLINE", "ONLINE", or the "(Uncertainly) " forms. */
LV_EXPORT const char *conn_name(unsigned conn);
/* The record's fields packed for log lines printed as "<%08x>". */
LV_EXPORT uint32_t status_word(const struct indicator *ind);

/* Adds the bus object "lv" and the link-event handler (lv_object.cpp). */
[[nodiscard]] int init_ubus(struct indicator *ind);

/* Delays of the faked-state timer (ms). */
inline constexpr int FAKED_STATE_RE_MS = 120000;
inline constexpr int FAKED_STATE_AP_MS = 12000;
