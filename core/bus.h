#pragma once

#include <libubus.h>
extern "C" {
#include <libubox/blob.h>
#include <libubox/uloop.h>
}

#include "core/bus_context.h"
#include "core/export.h"

/* The daemon's one bus connection: opened on the first pass of the event
 * loop, reopened on the same context after a loss with a growing delay, and
 * handed to the on-connected callback of start-up after every (re)connection.
 * It knows nothing of what runs on the bus. */

#ifndef LV_UBUS_SOCKET_PATH
#define LV_UBUS_SOCKET_PATH "/var/run/ubus.sock"
#endif
/* a build option: the platform's releases differ (LINKVANE_UBUS_SOCKET) */
inline constexpr const char *LV_UBUS_SOCKET = LV_UBUS_SOCKET_PATH;
inline constexpr int LV_UBUS_RETRY_FIRST_MS = 50;
inline constexpr int LV_UBUS_RETRY_MAX_MS = 1000;

typedef void (*lv_ubus_connected_cb)(struct ubus_context *ctx);

struct lv_ubus {
	int retry_ms; /* delay before the next attempt after a failure */
	struct uloop_timeout connect_timer;
	struct ubus_context *ctx; /* kept for every reconnection */
	lv_ubus_connected_cb on_connected;
};

extern struct lv_ubus g_ubus;

/* Arms the first connection attempt for the first pass of the loop. Always 0. */
LV_EXPORT int lv_ubus_init(lv_ubus_connected_cb on_connected);
/* Cancels the attempts and closes the connection. */
LV_EXPORT void lv_ubus_destroy(void);

LV_EXPORT void connecting_cb(struct uloop_timeout *timer);
LV_EXPORT void schedule_connect(void);
LV_EXPORT void connection_lost_cb(struct ubus_context *ctx);
