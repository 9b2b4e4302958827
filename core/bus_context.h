#pragma once

/* What every sender on the bus shares, for the subsystems: the one message
 * buffer and the daemon's current bus connection. Opening, losing and
 * reopening the connection is start-up's business (core/bus.h). */

#include <libubus.h>
extern "C" {
#include <libubox/blob.h>
}

#include "core/export.h"

/* Every bus message the daemon sends is built here and handed to the bus
 * before control returns to the event loop. Never freed. */
LV_EXPORT struct blob_buf g_blob_buf;

/* The daemon's bus connection; null before the first one (it may be lost
 * at the moment: the context is kept for every reconnection). */
struct ubus_context *lv_bus_context(void);
