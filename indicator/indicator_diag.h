#pragma once

/* Why the Indicator's state is what it is, and how it got there: the cause
 * of each bad bit, the last changes, and what the node heard from its main
 * AP. Part of the Indicator record; answered on the bus object "lv.diag",
 * announced as "lv.diag.change". Fixed size: nothing is allocated per event.
 *
 * Who writes what: the Indicator's own code notes the cause of each change
 * where the change is made (a detector's result, a link event, the 8 s rule,
 * a state heard from the main AP); the figures of the checks stay in the
 * detectors and probes that make them and are only read here. */

#include <cstdint>

#include <libubus.h>

#include "detect/diag_cause.h"

struct indicator;
struct detector;

enum : int { DIAG_HISTORY = 64 };

/* How the main AP's state reached this node. */
enum diag_path : uint8_t {
	DIAG_PATH_NONE = 0,
	DIAG_PATH_TIPC,   /* the TIPC services */
	DIAG_PATH_SYNC,   /* the sync daemon ("lv.inet") */
	DIAG_PATH_DIRECT, /* the direct request through zmpcli */
};

/* One change of the state or of its cause. */
struct diag_change {
	int64_t at_ms; /* monotonic */
	uint8_t old_conn;
	uint8_t new_conn;
	uint8_t cause;
};

struct indicator_diag {
	struct ubus_object object; /* "lv.diag", on the bus exactly while "lv" is */
	/* why CONN_OFFLINE is set, or the evidence for its absence; why
	 * CONN_FAP_LOST is set */
	uint8_t offline_cause;
	uint8_t lost_cause;
	/* the state and cause last announced, and since when */
	uint8_t shown_conn;
	uint8_t shown_cause;
	int64_t since_ms;
	/* the last DIAG_HISTORY changes: entry n % DIAG_HISTORY is the n-th */
	struct diag_change history[DIAG_HISTORY];
	uint32_t changes;
	/* the main AP's state as last heard: -1 never, 0 offline, 1 online */
	int8_t heard;
	uint8_t heard_path;
	int64_t heard_at_ms;
	/* the exchange, as the Indicator drives it */
	uint32_t requests;        /* state requests handed to the messenger */
	uint32_t requests_failed; /* ... that found no messenger, or reported failed */
	uint32_t notifies;        /* notifications of this node's state */
	uint32_t notifies_failed; /* ... without a messenger, or reported failed */
	uint32_t direct_requests; /* direct requests through zmpcli */
	uint32_t direct_failed;   /* runs of zmpcli that ended in failure */
};

/* The cause the state shows now. */
diag_cause diag_current_cause(const struct indicator *ind);

/* --- notes made where the Indicator changes its state ---------------------- */

/* At start: causes back to "starting" (the history stays). */
void diag_start(struct indicator *ind);
/* A detector's result, before set_connectivity applies it. */
void diag_detector_result(struct indicator *ind, const struct detector *dt, int result);
/* The link detection needs is down: bit is set for that reason. */
void diag_link_down(struct indicator *ind, unsigned bit, unsigned link);
/* The satellite's main AP stayed lost: CONN_OFFLINE is set for that. */
void diag_lost_long(struct indicator *ind);
/* The main AP's state arrived (path DIAG_PATH_*). */
void diag_heard(struct indicator *ind, bool online, int path);
/* After every set_connectivity and binding change: records and announces a
 * change of the state or of its cause. */
void diag_refresh(struct indicator *ind);

/* The exchange's figures. */
void diag_request_sent(struct indicator *ind, bool handed);
void diag_notify_sent(struct indicator *ind, bool handed);
void diag_notify_done(struct indicator *ind, int code);
void diag_request_done(struct indicator *ind, int code);
void diag_direct_request(struct indicator *ind, int code);

/* The bus object "lv.diag" (diag_object.cpp): added right after "lv",
 * removed with it. */
[[nodiscard]] int diag_add_object(struct indicator *ind);
void diag_remove_object(struct indicator *ind);
/* Sends "lv.diag.change" for the newest history entry. */
void diag_notify_change(struct indicator *ind);
