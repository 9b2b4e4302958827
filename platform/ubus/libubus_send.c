/* Sending frames, and holding them back to write several at once. */
#include "libubus_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

/* Builds frames and writes them to the context's socket, blocking while it is full. While corked,
   ubus_send_msg collects frames without a descriptor in cbuf; other frames flush cbuf first, so
   the order is kept, and are then written directly. Corks nest, and the last uncork writes the
   batch. A failed write sets sock.eof, after which these functions send nothing more. */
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

				/* No time limit: the caller sleeps here until the socket takes more. */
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
		/* Steps the vectors past what was sent. With an 8-byte header and a 20-byte body, a write
		   of 10 uses up the first and leaves 18 bytes in the second. */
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
	/* Also reached when the write failed or was skipped: held frames are then dropped, not
	   retried. */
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

		/* Doubling keeps reallocations rare: from 4096, a need of 9000 gives 16384. */
		while (cap < need)
			cap *= 2;
		nb = realloc(ctx->cbuf, cap);
		/* The old buffer is still intact, and ubus_send_msg falls back to flushing it and writing
		   directly. */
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

	/* A frame with a descriptor cannot be held back, since cbuf stores bytes only. */
	if (ctx->cork && fd < 0 && ctx->clen + total <= UBUS_MAX_MSGLEN) {
		if (ubus_cork_append(ctx, &hdr, sizeof(hdr), msg, len))
			goto out;
	}
	ubus_cork_flush(ctx);
	if (ubus_write_all(ctx, &mh, total) < 0)
		ret = -1;
out:
	/* Closed on every path, success included: the receiver gets its own duplicate from the kernel. */
	if (fd >= 0)
		close(fd);
	return ret;
}

void ubus_buf_reset(struct ubus_context *ctx)
{
	/* Starts the shared buffer afresh, so a message built in it earlier must already have been
	   sent. */
	blob_buf_init(&ctx->buf, 0);
}
