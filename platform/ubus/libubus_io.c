/* Connection, framing and request bookkeeping of the bus client library. */
#include "libubus_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define UBUS_RBUF_MIN    65536
#define UBUS_STACK_FRAME 2048

static const char *const ubus_status_text[] = {
        [UBUS_STATUS_OK] = "Success",
        [UBUS_STATUS_INVALID_COMMAND] = "Invalid command",
        [UBUS_STATUS_INVALID_ARGUMENT] = "Invalid argument",
        [UBUS_STATUS_METHOD_NOT_FOUND] = "Method not found",
        [UBUS_STATUS_NOT_FOUND] = "Not found",
        [UBUS_STATUS_NO_DATA] = "No response",
        [UBUS_STATUS_PERMISSION_DENIED] = "Permission denied",
        [UBUS_STATUS_TIMEOUT] = "Request timed out",
        [UBUS_STATUS_NOT_SUPPORTED] = "Operation not supported",
        [UBUS_STATUS_UNKNOWN_ERROR] = "Unknown error",
        [UBUS_STATUS_CONNECTION_FAILED] = "Connection failed",
        [UBUS_STATUS_NO_MEMORY] = "Out of memory",
        [UBUS_STATUS_PARSE_ERROR] = "Parsing message data failed",
        [UBUS_STATUS_SYSTEM_ERROR] = "System error",
};

const char *ubus_strerror(int error)
{
	static char buf[32];

	if (error >= 0 && error < __UBUS_STATUS_LAST)
		return ubus_status_text[error];
	snprintf(buf, sizeof(buf), "Unknown error: %d", error);
	return buf;
}

static int64_t now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* ---- sending ---- */

static int ubus_write_all(struct ubus_context *ctx, struct msghdr *mh, size_t total)
{
	size_t done = 0;

	while (done < total) {
		ssize_t n = sendmsg(ctx->sock.fd, mh, MSG_NOSIGNAL);

		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN || errno == EWOULDBLOCK) {
				struct pollfd p = {.fd = ctx->sock.fd, .events = POLLOUT};

				poll(&p, 1, -1);
				continue;
			}
			ctx->sock.eof = true;
			return -1;
		}
		done += (size_t)n;
		/* the descriptor rides on the first bytes only */
		mh->msg_control = NULL;
		mh->msg_controllen = 0;
		while (n > 0 && mh->msg_iovlen > 0) {
			size_t l =
			        (size_t)n < mh->msg_iov->iov_len ? (size_t)n : mh->msg_iov->iov_len;

			mh->msg_iov->iov_base = (char *)mh->msg_iov->iov_base + l;
			mh->msg_iov->iov_len -= l;
			n -= (ssize_t)l;
			if (mh->msg_iov->iov_len == 0) {
				mh->msg_iov++;
				mh->msg_iovlen--;
			}
		}
	}
	return 0;
}

void ubus_cork_flush(struct ubus_context *ctx)
{
	struct iovec iov = {.iov_base = ctx->cbuf, .iov_len = ctx->clen};
	struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1};

	if (!ctx->clen)
		return;
	if (ctx->sock.fd >= 0 && !ctx->sock.eof)
		ubus_write_all(ctx, &mh, ctx->clen);
	ctx->clen = 0;
}

void ubus_cork(struct ubus_context *ctx)
{
	ctx->cork++;
}

void ubus_uncork(struct ubus_context *ctx)
{
	if (--ctx->cork == 0)
		ubus_cork_flush(ctx);
}

static bool ubus_cork_append(struct ubus_context *ctx, const void *a, size_t alen, const void *b,
                             size_t blen)
{
	size_t need = ctx->clen + alen + blen;

	if (need > ctx->ccap) {
		size_t cap = ctx->ccap ? ctx->ccap : 4096;
		uint8_t *nb;

		while (cap < need)
			cap *= 2;
		nb = realloc(ctx->cbuf, cap);
		if (!nb)
			return false;
		ctx->cbuf = nb;
		ctx->ccap = (uint32_t)cap;
	}
	memcpy(ctx->cbuf + ctx->clen, a, alen);
	memcpy(ctx->cbuf + ctx->clen + alen, b, blen);
	ctx->clen = (uint32_t)need;
	return true;
}

int ubus_send_msg(struct ubus_context *ctx, uint32_t seq, struct blob_attr *msg, int type,
                  uint32_t peer, int fd)
{
	struct ubus_msghdr hdr = {
	        .version = 0,
	        .type = (uint8_t)type,
	        .seq = htons((uint16_t)seq),
	        .peer = htonl(peer),
	};
	size_t len = blob_pad_len(msg);
	struct iovec iov[2] = {
	        {.iov_base = &hdr, .iov_len = sizeof(hdr)},
	        {.iov_base = msg, .iov_len = len},
	};
	union ubus_wire_fdbuf cm;
	struct msghdr mh = {.msg_iov = iov, .msg_iovlen = 2};
	size_t total = sizeof(hdr) + len;
	int ret = 0;

	if (len > UBUS_MAX_MSGLEN) {
		ret = -1;
		goto out;
	}
	if (ctx->sock.fd < 0 || ctx->sock.eof) {
		ret = -1;
		goto out;
	}
	ubus_wire_attach_fd(&mh, &cm, fd);

	if (ctx->cork && fd < 0 && ctx->clen + total <= UBUS_MAX_MSGLEN) {
		if (ubus_cork_append(ctx, &hdr, sizeof(hdr), msg, len))
			goto out;
	}
	ubus_cork_flush(ctx);
	if (ubus_write_all(ctx, &mh, total) < 0)
		ret = -1;
out:
	if (fd >= 0)
		close(fd);
	return ret;
}

void ubus_buf_reset(struct ubus_context *ctx)
{
	blob_buf_init(&ctx->buf, 0);
}

/* ---- requests ---- */

int ubus_start_request(struct ubus_context *ctx, struct ubus_request *req, struct blob_attr *msg,
                       int type, uint32_t peer, int fd)
{
	memset(req, 0, sizeof(*req));
	INIT_LIST_HEAD(&req->list);
	req->fd = -1;
	req->ctx = ctx;
	req->peer = peer;
	req->seq = ++ctx->request_seq;
	if (ubus_send_msg(ctx, req->seq, msg, type, peer, fd) < 0)
		return UBUS_STATUS_INVALID_ARGUMENT;
	return 0;
}

static void ubus_req_unlink(struct ubus_request *req)
{
	if (!list_empty(&req->list))
		list_del_init(&req->list);
	req->pending = false;
}

void ubus_req_complete(struct ubus_request *req, int status)
{
	ubus_req_unlink(req);
	req->status_code = status;
	req->status_msg = true;
	if (req->fd >= 0) {
		if (req->fd_cb)
			req->fd_cb(req, req->fd);
		else
			close(req->fd);
		req->fd = -1;
	}
	if (req->complete_cb)
		req->complete_cb(req, status);
}

void ubus_complete_request_async(struct ubus_context *ctx, struct ubus_request *req)
{
	ubus_req_unlink(req);
	req->blocked = false;
	req->pending = true;
	list_add_tail(&req->list, &ctx->requests);
}

void ubus_abort_request(struct ubus_context *ctx, struct ubus_request *req)
{
	(void)ctx;
	ubus_req_unlink(req);
	req->cancelled = true;
}

static struct ubus_request *ubus_find_request(struct ubus_context *ctx, uint16_t seq, uint32_t peer,
                                              int *idx)
{
	struct ubus_request *req;

	list_for_each_entry(req, &ctx->requests, list)
	{
		if (req->seq != seq)
			continue;
		if (req->notify) {
			struct ubus_notify_request *nreq =
			        container_of(req, struct ubus_notify_request, req);

			if (!nreq->pending) {
				if (req->peer == peer) {
					*idx = -1;
					return req;
				}
				continue;
			}
			for (int i = 0; i < UBUS_MAX_NOTIFY_PEERS; i++) {
				if ((nreq->pending & (1u << i)) && nreq->id[i] == peer) {
					*idx = i;
					return req;
				}
			}
			continue;
		}
		if (req->peer == peer) {
			*idx = -1;
			return req;
		}
	}
	return NULL;
}

static int status_of(struct blob_attr **tb)
{
	if (!tb[UBUS_ATTR_STATUS])
		return UBUS_STATUS_INVALID_ARGUMENT;
	return (int)blob_get_u32(tb[UBUS_ATTR_STATUS]);
}

static void ubus_notify_status(struct ubus_notify_request *nreq, int idx, struct blob_attr **tb)
{
	struct ubus_request *req = &nreq->req;
	int status = status_of(tb);

	if (idx < 0) {
		/* the daemon's answer: who will reply */
		struct blob_attr *cur;
		size_t rem;
		int n = 0;

		if (status != 0 || !tb[UBUS_ATTR_SUBSCRIBERS]) {
			ubus_req_complete(req, status);
			return;
		}
		blob_for_each_attr(cur, tb[UBUS_ATTR_SUBSCRIBERS], rem)
		{
			if (blob_id(cur) != UBUS_ATTR_UNSPEC || blob_len(cur) != 4)
				continue;
			if (n >= UBUS_MAX_NOTIFY_PEERS)
				break;
			nreq->id[n] = blob_get_u32(cur);
			nreq->pending |= 1u << n;
			n++;
		}
		if (!n)
			ubus_req_complete(req, 0);
		return;
	}
	nreq->pending &= ~(1u << idx);
	if (nreq->status_cb)
		nreq->status_cb(nreq, idx, status);
	if (!nreq->pending) {
		if (nreq->complete_cb)
			nreq->complete_cb(nreq, 0, 0);
		ubus_req_complete(req, 0);
	}
}

static void ubus_process_req_msg(struct ubus_context *ctx, const struct ubus_msghdr *hdr,
                                 struct blob_attr *body, int fd)
{
	struct blob_attr *tb[UBUS_ATTR_MAX];
	struct ubus_request *req;
	int idx = -1;

	req = ubus_find_request(ctx, hdr->seq, hdr->peer, &idx);
	if (!req) {
		if (fd >= 0)
			close(fd);
		return;
	}
	ubus_wire_parse(body, tb);
	if (hdr->type == UBUS_MSG_DATA) {
		if (fd >= 0)
			close(fd);
		if (req->notify) {
			struct ubus_notify_request *nreq =
			        container_of(req, struct ubus_notify_request, req);

			if (nreq->data_cb && tb[UBUS_ATTR_DATA])
				nreq->data_cb(nreq, UBUS_MSG_DATA, tb[UBUS_ATTR_DATA]);
			return;
		}
		if (req->raw_data_cb)
			req->raw_data_cb(req, UBUS_MSG_DATA, body);
		if (req->data_cb && tb[UBUS_ATTR_DATA])
			req->data_cb(req, UBUS_MSG_DATA, tb[UBUS_ATTR_DATA]);
		return;
	}
	if (req->notify) {
		if (fd >= 0)
			close(fd);
		ubus_notify_status(container_of(req, struct ubus_notify_request, req), idx, tb);
		return;
	}
	if (fd >= 0) {
		if (req->fd >= 0)
			close(req->fd);
		req->fd = fd;
	}
	ubus_req_complete(req, status_of(tb));
}

/* ---- incoming messages ---- */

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

static void ubus_pending_timer_cb(struct uloop_timeout *t)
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
static int ubus_pump(struct ubus_context *ctx, bool drain)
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

static void ubus_default_connection_lost(struct ubus_context *ctx)
{
	if (ctx->sock.registered || ctx->lost_registered)
		uloop_end();
}

/* The daemon is gone: pending asynchronous requests end with TIMEOUT, then the
 * owner hears about it. Synchronous waiters see eof themselves. */
static void ubus_connection_lost(struct ubus_context *ctx)
{
	struct ubus_request *req, *tmp;

	ctx->sock.eof = true;
	ctx->lost_registered = ctx->sock.registered;
	if (ctx->sock.registered)
		uloop_fd_delete(&ctx->sock);
	list_for_each_entry_safe(req, tmp, &ctx->requests, list)
	{
		if (req->blocked)
			continue;
		ubus_req_complete(req, UBUS_STATUS_TIMEOUT);
	}
	if (ctx->connection_lost)
		ctx->connection_lost(ctx);
}

static void ubus_handle_data(struct uloop_fd *u, unsigned int events)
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

int ubus_complete_request(struct ubus_context *ctx, struct ubus_request *req, int timeout)
{
	int64_t deadline = timeout > 0 ? now_ms() + timeout : 0;
	int status = -1;

	ubus_cork_flush(ctx);
	ubus_req_unlink(req);
	req->blocked = true;
	req->pending = true;
	list_add_tail(&req->list, &ctx->requests);
	ctx->stack_depth++;
	while (!req->status_msg) {
		struct pollfd p = {.fd = ctx->sock.fd, .events = POLLIN};
		int wait = -1;

		if (ctx->sock.eof || ctx->sock.fd < 0) {
			status = UBUS_STATUS_CONNECTION_FAILED;
			break;
		}
		if (deadline) {
			int64_t left = deadline - now_ms();

			if (left <= 0) {
				status = UBUS_STATUS_TIMEOUT;
				break;
			}
			wait = (int)left;
		}
		if (poll(&p, 1, wait) < 0 && errno != EINTR) {
			status = UBUS_STATUS_CONNECTION_FAILED;
			break;
		}
		if (p.revents && ubus_pump(ctx, false) < 0 && !req->status_msg) {
			status = UBUS_STATUS_CONNECTION_FAILED;
			break;
		}
	}
	ctx->stack_depth--;
	req->blocked = false;
	if (req->status_msg) {
		status = req->status_code;
	} else {
		ubus_req_unlink(req);
		req->status_code = status;
		if (req->complete_cb)
			req->complete_cb(req, status);
	}
	if (ctx->sock.eof && status == UBUS_STATUS_CONNECTION_FAILED) {
		ubus_connection_lost(ctx);
	} else if (ctx->stack_depth == 0 && !list_empty(&ctx->pending)) {
		if (ctx->sock.registered)
			uloop_timeout_set(&ctx->pending_timer, 1);
		else
			ubus_process_pending(ctx);
	}
	return status;
}

/* ---- connecting ---- */

static int read_full(int fd, void *buf, size_t len)
{
	size_t done = 0;

	while (done < len) {
		ssize_t n = read(fd, (char *)buf + done, len - done);

		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return -1;
		done += (size_t)n;
	}
	return 0;
}

static int ubus_open_socket(const char *path)
{
	struct sockaddr_un sun = {.sun_family = AF_UNIX};
	int fd;

	if (!path)
		path = UBUS_UNIX_SOCKET;
	if (strlen(path) >= sizeof(sun.sun_path)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	strcpy(sun.sun_path, path);
	fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	if (connect(fd, (struct sockaddr *)&sun, sizeof(sun)) < 0) {
		int e = errno;

		close(fd);
		errno = e;
		return -1;
	}
	return fd;
}

/* HELLO: header with our id in the peer field, then an (empty) body. */
static int ubus_read_hello(int fd, uint32_t *raw_id)
{
	uint8_t hdr[UBUS_FRAME_HDR_LEN];
	size_t flen;

	if (read_full(fd, hdr, sizeof(hdr)) < 0)
		return -1;
	flen = ubus_wire_frame_len(hdr);
	if (hdr[0] != 0 || hdr[1] != UBUS_MSG_HELLO || !flen)
		return -1;
	for (size_t left = flen - sizeof(hdr); left > 0;) {
		uint8_t junk[256];
		size_t n = left < sizeof(junk) ? left : sizeof(junk);

		if (read_full(fd, junk, n) < 0)
			return -1;
		left -= n;
	}
	memcpy(raw_id, hdr + 4, sizeof(*raw_id));
	return 0;
}

static int ubus_attach_socket(struct ubus_context *ctx, const char *path)
{
	uint32_t raw_id;
	int fd = ubus_open_socket(path);

	if (fd < 0)
		return UBUS_STATUS_CONNECTION_FAILED;
	if (ubus_read_hello(fd, &raw_id) < 0) {
		close(fd);
		return UBUS_STATUS_UNKNOWN_ERROR;
	}
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	ctx->sock.fd = fd;
	ctx->sock.eof = false;
	ctx->sock.error = false;
	/* kept as received, like the platform library */
	ctx->local_id = raw_id;
	ctx->rlen = ctx->rstart = 0;
	ctx->lost_registered = false;
	return 0;
}

static int ubus_cmp_id(const void *k1, const void *k2, void *ptr)
{
	uint32_t a = *(const uint32_t *)k1, b = *(const uint32_t *)k2;

	(void)ptr;
	return a < b ? -1 : a > b;
}

int ubus_connect_ctx(struct ubus_context *ctx, const char *path)
{
	memset(ctx, 0, sizeof(*ctx));
	uloop_init();
	ctx->sock.fd = -1;
	ctx->sock.cb = ubus_handle_data;
	ctx->connection_lost = ubus_default_connection_lost;
	ctx->pending_timer.cb = ubus_pending_timer_cb;
	INIT_LIST_HEAD(&ctx->requests);
	INIT_LIST_HEAD(&ctx->pending);
	INIT_LIST_HEAD(&ctx->auto_subscribers);
	avl_init(&ctx->objects, ubus_cmp_id, false, NULL);
	if (blob_buf_init(&ctx->buf, 0) < 0)
		return -1;
	if (ubus_attach_socket(ctx, path) != 0) {
		blob_buf_free(&ctx->buf);
		return -1;
	}
	return 0;
}

struct ubus_context *ubus_connect(const char *path)
{
	struct ubus_context *ctx = calloc(1, sizeof(*ctx));

	if (!ctx)
		return NULL;
	if (ubus_connect_ctx(ctx, path) != 0) {
		free(ctx);
		return NULL;
	}
	return ctx;
}

static void ubus_drop_socket(struct ubus_context *ctx)
{
	if (ctx->sock.registered)
		uloop_fd_delete(&ctx->sock);
	if (ctx->sock.fd >= 0)
		close(ctx->sock.fd);
	ctx->sock.fd = -1;
	ctx->rlen = ctx->rstart = 0;
}

int ubus_reconnect(struct ubus_context *ctx, const char *path)
{
	struct ubus_object *obj, *tmp;
	struct ubus_object **objs = NULL;
	size_t n = 0, cap = 0;
	int ret;

	ubus_drop_socket(ctx);
	ret = ubus_attach_socket(ctx, path);
	if (ret) {
		ctx->sock.eof = true;
		return ret;
	}

	/* every object comes back with a new id; signatures are sent again */
	avl_for_each_element(&ctx->objects, obj, avl)
	{
		if (obj->type)
			obj->type->id = 0;
	}
	avl_for_each_element_safe(&ctx->objects, obj, avl, tmp)
	{
		avl_delete(&ctx->objects, &obj->avl);
		if (n == cap) {
			size_t ncap = cap ? cap * 2 : 16;
			struct ubus_object **no = realloc(objs, ncap * sizeof(*objs));

			if (!no) {
				/* not re-added: the owner sees id 0 and may add it again */
				obj->id = 0;
				ret = UBUS_STATUS_UNKNOWN_ERROR;
				continue;
			}
			objs = no;
			cap = ncap;
		}
		objs[n++] = obj;
	}
	for (size_t i = 0; i < n; i++) {
		int r = ubus_add_object(ctx, objs[i]);

		if (r) {
			/* gone from this context: an old id would make its owner try to
			 * remove it by that id and never add it again */
			objs[i]->id = 0;
			if (!ret)
				ret = r;
		}
	}
	free(objs);
	return ret;
}

void ubus_shutdown(struct ubus_context *ctx)
{
	ubus_drop_socket(ctx);
	uloop_timeout_cancel(&ctx->pending_timer);
	while (!list_empty(&ctx->pending)) {
		struct ubus_pending_msg *pm =
		        list_first_entry(&ctx->pending, struct ubus_pending_msg, list);

		list_del(&pm->list);
		if (pm->fd >= 0)
			close(pm->fd);
		free(pm);
	}
	free(ctx->rbuf);
	ctx->rbuf = NULL;
	ctx->rcap = 0;
	free(ctx->cbuf);
	ctx->cbuf = NULL;
	ctx->clen = ctx->ccap = 0;
	blob_buf_free(&ctx->buf);
}

void ubus_free(struct ubus_context *ctx)
{
	if (!ctx)
		return;
	ubus_shutdown(ctx);
	free(ctx);
}

/* ---- automatic connection ---- */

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
	ubus_add_uloop(&conn->ctx);
	if (conn->cb)
		conn->cb(&conn->ctx);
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
