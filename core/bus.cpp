/*
 * Keeps the bus connection alive from one event-loop timer. connecting_cb makes an attempt, then
 * either passes the context on or lets schedule_connect arm the timer again; a lost connection
 * returns to the same path. The state is held in g_ubus.
 */
#include "core/bus.h"

#include <cerrno>
#include <cstring>

#include <led.h>

#include "core/log.h"

struct lv_ubus g_ubus;
struct blob_buf g_blob_buf;

struct ubus_context *lv_bus_context(void)
{
	return g_ubus.ctx;
}

LV_EXPORT int lv_ubus_init(lv_ubus_connected_cb on_connected)
{
	g_ubus.connect_timer.cb = connecting_cb;
	g_ubus.on_connected = on_connected;
	g_ubus.retry_ms = LV_UBUS_RETRY_FIRST_MS;
	g_ubus.connect_timer.pending = false;
	uloop_timeout_set(&g_ubus.connect_timer, 0);
	return 0;
}

LV_EXPORT void lv_ubus_destroy(void)
{
	// Cancelled even without a context, since a first attempt may still be pending.
	uloop_timeout_cancel(&g_ubus.connect_timer);
	if (!g_ubus.ctx)
		return;
	ubus_free(g_ubus.ctx);
	g_ubus.ctx = nullptr;
}

LV_EXPORT void schedule_connect(void)
{
	// Uses the stored delay, then doubles it for next time: 50, 100, 200, 400, 800, then 1000
	// because 1600 exceeds the maximum.
	uloop_timeout_set(&g_ubus.connect_timer, g_ubus.retry_ms);
	g_ubus.retry_ms = g_ubus.retry_ms * 2 > LV_UBUS_RETRY_MAX_MS ? LV_UBUS_RETRY_MAX_MS
	                                                             : g_ubus.retry_ms * 2;
}

LV_EXPORT void connection_lost_cb(struct ubus_context *)
{
	LV_WARN("Disconnected from ubus");
	// A successful connection leaves the grown delay in place, so it is reset here.
	g_ubus.retry_ms = LV_UBUS_RETRY_FIRST_MS;
	schedule_connect();
}

namespace
{

/* One attempt; on failure errno tells why. */
bool try_connect()
{
	if (g_ubus.ctx) {
		LV_DBG("connecting_cb", "Reconnecting to ubus...");
		if (ubus_reconnect(g_ubus.ctx, LV_UBUS_SOCKET) != 0)
			return false;
		LV_DBG("connecting_cb", "Reconnected to ubus");
		return true;
	}
	LV_DBG("connecting_cb", "Connecting to ubus...");
	g_ubus.ctx = ubus_connect(LV_UBUS_SOCKET);
	if (!g_ubus.ctx)
		return false;
	g_ubus.ctx->connection_lost = connection_lost_cb;
	LV_DBG("connecting_cb", "Connected to ubus");
	return true;
}

} // namespace

LV_EXPORT void connecting_cb(struct uloop_timeout *)
{
	if (!try_connect()) {
		// Saved first, because logging may change errno.
		int err = errno;
		LV_ERR_T("connecting_cb", "Connection to ubus failed: %s: %s", LV_UBUS_SOCKET,
		         strerror(err));
		schedule_connect();
		return;
	}
	/* before anything else uses the context */
	(void)led_set_ubus(g_ubus.ctx);
	uloop_fd_add(&g_ubus.ctx->sock, ULOOP_READ | ULOOP_BLOCKING);
	if (g_ubus.on_connected)
		g_ubus.on_connected(g_ubus.ctx);
}
