#pragma once

#include <cstdint>

#include <libubus.h>
#include <tipc.h>
extern "C" {
#include <libubox/uloop.h>
}

#include "core/export.h"
#include "mesh/messenger.h"
#include "mesh/sync_messenger.h"

/* The messenger the Indicator uses: the main AP's Internet state travels as
 * the presence of one of two TIPC services, "Internet_online" or
 * "Internet_offline", which the main AP publishes and the satellites watch.
 * Where TIPC cannot carry it (a node without TIPC support, a notification of
 * one named satellite, an inconsistent pair of services) its own legacy sync
 * messenger is used instead or as well.
 *
 * Made after every bus connection and freed before the next one (or at
 * shut-down) by the connection code, which hands it to the Indicator. */

inline constexpr uint32_t TIPC_INTERNET_ONLINE_TYPE = 6777;
inline constexpr uint32_t TIPC_INTERNET_OFFLINE_TYPE = 6778;
/* After a service was reported present, the pair is checked this much later. */
inline constexpr int TIPC_LINK_CHECK_MS = 1000;

/* Which service was last seen present. */
enum : int32_t {
	TIPC_STATE_NONE = 0,
	TIPC_STATE_OFFLINE = 1,
	TIPC_STATE_ONLINE = 2,
};

struct tipc_messenger {
	struct messenger head; /* must stay first */
	struct tipc_service_detector online_detector;
	struct tipc_service_detector offline_detector;
	struct tipc_multi_service online_service;
	struct tipc_multi_service offline_service;
	node_role role;
	int32_t saved_state;
	struct uloop_timeout response_timer; /* runs tipc_response_state */
	struct uloop_timeout link_timer;     /* runs tipc_link_timeout_state */
	struct sync_messenger *legacy;       /* owned */
};

typedef struct tipc_messenger TIPC_MESSENGER;

static_assert(std::is_standard_layout_v<tipc_messenger>);
static_assert(offsetof(tipc_messenger, head) == 0);
static_assert(sizeof(tipc_service_detector) == 104 && sizeof(tipc_multi_service) == 104);

/* Null when the detectors or the legacy messenger cannot be set up. */
LV_EXPORT struct tipc_messenger *tipc_messenger_alloc(struct ubus_context *ctx);
/* Withdraws what it publishes, ends its timers and frees the legacy messenger
 * (which removes "lv.inet"). Accepts null. Stop it first; the bus connection
 * must still be open. */
LV_EXPORT void tipc_messenger_free(struct tipc_messenger *msger);

LV_EXPORT int tipc_start(struct messenger *m, node_role role);
LV_EXPORT int tipc_stop(struct messenger *m);
LV_EXPORT int tipc_request_state(struct messenger *m);
LV_EXPORT int tipc_notify_inet(struct messenger *m, bool online, const char *target);
