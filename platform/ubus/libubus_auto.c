/* Automatic connection: connect now or keep retrying, reconnect after a loss.
 * conn->cb runs once, when the first connection is made. */
#include "libubus_internal.h"

static void ubus_auto_reconnect_cb(struct uloop_timeout *t);

static void ubus_auto_lost(struct ubus_context *ctx)
{
	struct ubus_auto_conn *conn = container_of(ctx, struct ubus_auto_conn, ctx);

	uloop_timeout_set(&conn->timer, 1000);
}

static void ubus_auto_reconnect_cb(struct uloop_timeout *t)
{
	struct ubus_auto_conn *conn = container_of(t, struct ubus_auto_conn, timer);

	if (ubus_reconnect(&conn->ctx, conn->path) != 0) {
		uloop_timeout_set(t, 1000);
		return;
	}
	/* the objects are back (ubus_reconnect re-adds them); the callback is
	 * for the first connection only */
	ubus_add_uloop(&conn->ctx);
}

static void ubus_auto_connect_cb(struct uloop_timeout *t)
{
	struct ubus_auto_conn *conn = container_of(t, struct ubus_auto_conn, timer);

	if (ubus_connect_ctx(&conn->ctx, conn->path) != 0) {
		uloop_timeout_set(t, 1000);
		return;
	}
	conn->ctx.connection_lost = ubus_auto_lost;
	conn->timer.cb = ubus_auto_reconnect_cb;
	ubus_add_uloop(&conn->ctx);
	if (conn->cb)
		conn->cb(&conn->ctx);
}

void ubus_auto_connect(struct ubus_auto_conn *conn)
{
	conn->timer.cb = ubus_auto_connect_cb;
	ubus_auto_connect_cb(&conn->timer);
}
