/* The synchronous wait for a request's answer. */
#include "libubus_internal.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

/* Blocks until a request is answered, times out or loses its connection. ubus_complete_request
   lists the request and polls the socket, while ubus_pump handles what arrives, until
   ubus_req_complete sets status_msg. stack_depth counts nested waits; work left on ctx->pending is
   taken up once the outermost ends. */
static int64_t now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int ubus_complete_request(struct ubus_context *ctx, struct ubus_request *req, int timeout)
{
	/* A timeout of 0 or less gives no deadline, so the wait is unlimited. */
	int64_t deadline = timeout > 0 ? now_ms() + timeout : 0;
	int status = -1;

	/* The request may still sit in the cork buffer; unsent, it would never be answered. */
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
			/* Recomputed each round: of 3000 ms, other traffic after 1000 leaves 2000. */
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
		/* An answer read just before the connection closed still counts. */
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
		/* Must not stay listed, as the caller may release req after the return. */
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
