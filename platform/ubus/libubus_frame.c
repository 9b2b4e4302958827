/* Reading frames off the socket and dispatching them. */
#include "libubus_internal.h"

#include <unistd.h>

#define UBUS_STACK_FRAME      2048
#define UBUS_READS_PER_WAKEUP 64

struct ubus_pending_msg {
	struct list_head list;
	struct ubus_msghdr hdr;
	int fd;
	uint32_t body[];
};

static void ubus_dispatch(struct ubus_context *ctx, const struct ubus_msghdr *hdr,
                          struct blob_attr *body, int fd)
{
	switch (hdr->type) {
	case UBUS_MSG_STATUS:
	case UBUS_MSG_DATA:
		ubus_process_req_msg(ctx, hdr, body, fd);
		return;
	case UBUS_MSG_INVOKE:
	case UBUS_MSG_UNSUBSCRIBE:
	case UBUS_MSG_NOTIFY:
		if (ctx->stack_depth > 0 || !list_empty(&ctx->pending)) {
			size_t len = blob_pad_len(body);
			struct ubus_pending_msg *pm = malloc(sizeof(*pm) + len);

			if (!pm) {
				if (fd >= 0)
					close(fd);
				return;
			}
			pm->hdr = *hdr;
			pm->fd = fd;
			memcpy(pm->body, body, len);
			list_add_tail(&pm->list, &ctx->pending);
			return;
		}
		ubus_process_obj_msg(ctx, hdr, body, fd);
		return;
	case UBUS_MSG_MONITOR:
		if (fd >= 0)
			close(fd);
		if (ctx->monitor_cb)
			ctx->monitor_cb(ctx, hdr->seq, body);
		return;
	default:
		if (fd >= 0)
			close(fd);
		return;
	}
}

void ubus_process_pending(struct ubus_context *ctx)
{
	while (ctx->stack_depth == 0 && !list_empty(&ctx->pending)) {
		struct ubus_pending_msg *pm =
		        list_first_entry(&ctx->pending, struct ubus_pending_msg, list);

		list_del(&pm->list);
		ubus_process_obj_msg(ctx, &pm->hdr, (struct blob_attr *)pm->body, pm->fd);
		free(pm);
	}
}

void ubus_pending_timer_cb(struct uloop_timeout *t)
{
	ubus_process_pending(container_of(t, struct ubus_context, pending_timer));
}

/* Take the next complete frame out of the input buffer and dispatch it. The
 * frame is copied first: a handler may run a synchronous call that reads more
 * input into the same buffer. Returns false when no complete frame is left. */
static bool ubus_dispatch_one(struct ubus_context *ctx)
{
	uint32_t stack_buf[UBUS_STACK_FRAME / 4];
	struct ubus_wire_reader *rd = ctx->rd;
	struct ubus_msghdr hdr;
	ssize_t flen = ubus_wire_reader_frame(rd);
	uint8_t *copy;
	int fd;

	if (flen < 0 || (rd->len && rd->buf[0] != 0)) {
		/* out of step with the daemon: nothing more can be trusted */
		ctx->sock.eof = true;
		ubus_wire_reader_reset(rd);
		return false;
	}
	if (!flen)
		return false;
	copy = (size_t)flen <= sizeof(stack_buf) ? (uint8_t *)stack_buf : malloc((size_t)flen);
	if (!copy) {
		ctx->sock.eof = true;
		ubus_wire_reader_reset(rd);
		return false;
	}
	memcpy(copy, rd->buf, (size_t)flen);
	ubus_wire_get_hdr(copy, &hdr);
	fd = ubus_wire_reader_take_fd(rd);
	ubus_wire_reader_drop(rd, (size_t)flen);
	ubus_dispatch(ctx, &hdr, (struct blob_attr *)(copy + sizeof(struct ubus_msghdr)), fd);
	if (copy != (uint8_t *)stack_buf)
		free(copy);
	return true;
}

/* Read what is available and dispatch every complete frame. Returns -1 once
 * the connection is gone. */
int ubus_pump(struct ubus_context *ctx, bool drain)
{
	int reads = 0;
	int r;

	/* frames already buffered (e.g. left by a nested call) come first */
	while (ubus_dispatch_one(ctx))
		;
	do {
		r = ctx->sock.fd >= 0 && !ctx->sock.eof
		            ? ubus_wire_reader_fill(ctx->rd, ctx->sock.fd)
		            : -1;
		if (r > 0)
			while (ubus_dispatch_one(ctx))
				;
		/* the socket stays readable: other descriptors get their turn */
	} while (r == 2 && drain && !ctx->sock.eof && ++reads < UBUS_READS_PER_WAKEUP);
	if (r < 0 || ctx->sock.eof) {
		ctx->sock.eof = true;
		return -1;
	}
	return 0;
}

void ubus_handle_data(struct uloop_fd *u, unsigned int events)
{
	struct ubus_context *ctx = container_of(u, struct ubus_context, sock);

	(void)events;
	if (ubus_pump(ctx, true) < 0) {
		ubus_connection_lost(ctx);
		return;
	}
	if (ctx->stack_depth == 0)
		ubus_process_pending(ctx);
}

void ubus_drop_pending(struct ubus_context *ctx)
{
	uloop_timeout_cancel(&ctx->pending_timer);
	while (!list_empty(&ctx->pending)) {
		struct ubus_pending_msg *pm =
		        list_first_entry(&ctx->pending, struct ubus_pending_msg, list);

		list_del(&pm->list);
		if (pm->fd >= 0)
			close(pm->fd);
		free(pm);
	}
}
