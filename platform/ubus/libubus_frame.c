/* Reading frames off the socket and dispatching them. */
#include "libubus_internal.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#define UBUS_RBUF_MIN    65536
#define UBUS_STACK_FRAME 2048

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
static bool ubus_dispatch_one(struct ubus_context *ctx, int *fdp)
{
	uint32_t stack_buf[UBUS_STACK_FRAME / 4];
	struct ubus_msghdr hdr;
	size_t flen;
	uint8_t *copy;
	int fd = -1;

	const uint8_t *frame = ctx->rbuf + ctx->rstart;
	size_t avail = ctx->rlen - ctx->rstart;

	if (avail < UBUS_FRAME_HDR_LEN)
		return false;
	flen = ubus_wire_frame_len(frame);
	if (!flen || frame[0] != 0) {
		/* out of step with the daemon: nothing more can be trusted */
		ctx->sock.eof = true;
		ctx->rlen = ctx->rstart = 0;
		return false;
	}
	if (avail < flen)
		return false;
	ubus_wire_get_hdr(frame, &hdr);
	copy = flen <= sizeof(stack_buf) ? (uint8_t *)stack_buf : malloc(flen);
	if (!copy) {
		ctx->sock.eof = true;
		ctx->rlen = ctx->rstart = 0;
		return false;
	}
	memcpy(copy, frame, flen);
	ctx->rstart += (uint32_t)flen;
	if (ctx->rstart == ctx->rlen)
		ctx->rstart = ctx->rlen = 0;
	if (*fdp >= 0) {
		fd = *fdp;
		*fdp = -1;
	}
	ubus_dispatch(ctx, &hdr, (struct blob_attr *)(copy + sizeof(struct ubus_msghdr)), fd);
	if (copy != (uint8_t *)stack_buf)
		free(copy);
	return true;
}

/* One read from the socket into the input buffer. 2: the buffer was filled,
 * 1: data, 0: would block, -1: connection closed or failed. */
static int ubus_read_some(struct ubus_context *ctx, int *fdp)
{
	union ubus_wire_fdbuf cm;
	struct iovec iov;
	struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1};
	ssize_t n;

	if (ctx->sock.fd < 0)
		return -1;
	if (ctx->rstart && ctx->rcap - ctx->rlen < UBUS_RBUF_MIN / 2) {
		memmove(ctx->rbuf, ctx->rbuf + ctx->rstart, ctx->rlen - ctx->rstart);
		ctx->rlen -= ctx->rstart;
		ctx->rstart = 0;
	}
	if (ctx->rcap - ctx->rlen < UBUS_FRAME_HDR_LEN || ctx->rcap < UBUS_RBUF_MIN) {
		size_t need = ctx->rlen - ctx->rstart >= UBUS_FRAME_HDR_LEN
		                      ? ctx->rstart + ubus_wire_frame_len(ctx->rbuf + ctx->rstart)
		                      : 0;
		size_t cap = ctx->rcap ? ctx->rcap : UBUS_RBUF_MIN;
		uint8_t *nb;

		while (cap < need || cap - ctx->rlen < UBUS_FRAME_HDR_LEN)
			cap *= 2;
		if (cap != ctx->rcap) {
			nb = realloc(ctx->rbuf, cap);
			if (!nb)
				return -1;
			ctx->rbuf = nb;
			ctx->rcap = (uint32_t)cap;
		}
	}
	iov.iov_base = ctx->rbuf + ctx->rlen;
	iov.iov_len = ctx->rcap - ctx->rlen;
	mh.msg_control = cm.buf;
	mh.msg_controllen = sizeof(cm.buf);
	do {
		n = recvmsg(ctx->sock.fd, &mh, MSG_CMSG_CLOEXEC);
	} while (n < 0 && errno == EINTR);
	if (n < 0)
		return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
	if (n == 0)
		return -1;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
		if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
		    c->cmsg_len >= CMSG_LEN(sizeof(int))) {
			size_t nfd = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);

			for (size_t i = 0; i < nfd; i++) {
				int rfd;

				memcpy(&rfd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
				if (*fdp < 0)
					*fdp = rfd;
				else
					close(rfd);
			}
		}
	}
	ctx->rlen += (uint32_t)n;
	/* a short read means the socket was drained */
	return (size_t)n == iov.iov_len ? 2 : 1;
}

/* Read what is available and dispatch every complete frame. Returns -1 once
 * the connection is gone. */
int ubus_pump(struct ubus_context *ctx, bool drain)
{
	int fd = -1;
	int r;

	/* frames already buffered (e.g. left by a nested call) come first */
	while (ubus_dispatch_one(ctx, &fd))
		;
	do {
		r = ubus_read_some(ctx, &fd);
		if (r > 0)
			while (ubus_dispatch_one(ctx, &fd))
				;
	} while (r == 2 && drain && !ctx->sock.eof);
	if (fd >= 0)
		close(fd);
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
