#pragma once

#include <cstdint>

#include <libubus.h>
extern "C" {
#include <libubox/list.h>
#include <libubox/uloop.h>
}

#include "core/export.h"
#include "mesh/messenger.h"

/* The legacy messenger: the state travels through the sync daemon's bus
 * object "sync", which carries messages to the other nodes and delivers
 * theirs on this node's object "lv.inet" ("up", "down", "request").
 *
 * Owned by the TIPC messenger, which falls back to it. */

/* Opcodes of the messages exchanged through the sync daemon. */
inline constexpr const char *SYNC_OP_INET_UP = "0xc440";
inline constexpr const char *SYNC_OP_INET_DOWN = "0xc441";
inline constexpr const char *SYNC_OP_INET_REQUEST = "0xc442";

/* An asynchronous call of "sync" still waiting for its end is given up after
 * this long, so unanswered calls cannot pile up. */
inline constexpr int SYNC_REQUEST_TIMEOUT_MS = 10000;

struct sync_messenger {
	struct messenger head; /* must stay first */
	struct ubus_context *bus_ctx;
	struct ubus_object object; /* "lv.inet" */
	struct ubus_object_type object_type;
	node_role role;          /* ROLE_UNKNOWN until started */
	int64_t last_sent_at[2]; /* newest peer timestamp taken: s, ns */
	/* calls of "sync" still under way (their records, see the .cpp) */
	struct list_head requests;
	/* broadcasts and requests that failed before reaching the daemon,
	 * reported from here */
	int failed_notifies;
	int failed_requests;
	struct uloop_timeout send_fail_timer;
	/* calls in a row that found no "sync" (logged once a streak) */
	int sync_missing;
};

typedef struct sync_messenger SYNC_MESSENGER;

static_assert(std::is_standard_layout_v<sync_messenger>);
static_assert(offsetof(sync_messenger, head) == 0);

/* Consecutive stale "up"/"down" events refused so far (process-wide). */
extern int g_stale_events;

/* Registers "lv.inet" on ctx. Null (after its ERR line) on failure. */
LV_EXPORT struct sync_messenger *sync_messenger_alloc(struct ubus_context *ctx);
/* Removes "lv.inet", gives up the calls still under way and releases the
 * record. Accepts null. Must run while ctx is still open. */
LV_EXPORT void sync_messenger_free(struct sync_messenger *msger);

LV_EXPORT int sync_request_inet(struct messenger *m);
LV_EXPORT int sync_notify_inet(struct messenger *m, bool online, const char *target);
