/* Requests: starting them, matching answers to them, completing them. */
#include "libubus_internal.h"

#include <stdio.h>
#include <unistd.h>

/* Follows requests from sending to completion. ubus_start_request only sends; answers can be
   matched once ubus_complete_request_async or the synchronous wait has put the request on
   ctx->requests. ubus_process_req_msg finds it there by sequence number and peer, passes data to
   the callbacks and turns a status into a completion. A notify request first gets its list of
   repliers from the daemon, then normally stays listed until each of them has sent a status. */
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
	/* Shared by all calls: the text for one unlisted code is overwritten by the next. */
	static char buf[32];

	if (error >= 0 && error < __UBUS_STATUS_LAST)
		return ubus_status_text[error];
	snprintf(buf, sizeof(buf), "Unknown error: %d", error);
	return buf;
}

int ubus_start_request(struct ubus_context *ctx, struct ubus_request *req, struct blob_attr *msg,
                       int type, uint32_t peer, int fd)
{
	memset(req, 0, sizeof(*req));
	INIT_LIST_HEAD(&req->list);
	/* The memset left 0, which is a valid descriptor number, so "none" has to be set by hand. */
	req->fd = -1;
	req->ctx = ctx;
	req->peer = peer;
	req->seq = ++ctx->request_seq;
	/* ubus_send_msg closes fd whether or not the send works, so the caller has given it up here. */
	if (ubus_send_msg(ctx, req->seq, msg, type, peer, fd) < 0)
		return UBUS_STATUS_INVALID_ARGUMENT;
	return 0;
}

void ubus_req_unlink(struct ubus_request *req)
{
	/* list_del_init leaves the node linked to itself, so unlinking twice does no harm. The node
	   must have been initialised, as ubus_start_request does. */
	if (!list_empty(&req->list))
		list_del_init(&req->list);
	req->pending = false;
}

void ubus_req_complete(struct ubus_request *req, int status)
{
	ubus_req_unlink(req);
	req->status_code = status;
	/* Ends the loop in ubus_complete_request, which may be waiting further up the stack. */
	req->status_msg = true;
	if (req->fd >= 0) {
		/* fd_cb takes over the descriptor; without one it would leak, so it is closed. */
		if (req->fd_cb)
			req->fd_cb(req, req->fd);
		else
			close(req->fd);
		req->fd = -1;
	}
	/* Runs last, when the request is unlinked and its status stored; nothing below reads req
	   again. */
	if (req->complete_cb)
		req->complete_cb(req, status);
}

void ubus_complete_request_async(struct ubus_context *ctx, struct ubus_request *req)
{
	/* A request that is already listed moves to the tail instead of being linked twice. */
	ubus_req_unlink(req);
	req->blocked = false;
	req->pending = true;
	list_add_tail(&req->list, &ctx->requests);
}

void ubus_abort_request(struct ubus_context *ctx, struct ubus_request *req)
{
	(void)ctx;
	/* No callback runs. A late answer finds no listed request and is dropped by
	   ubus_process_req_msg. */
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

			/* The repliers are not known yet, so only the peer the request was sent to can match. */
			if (!nreq->pending) {
				if (req->peer == peer) {
					*idx = -1;
					return req;
				}
				continue;
			}
			for (int i = 0; i < UBUS_MAX_NOTIFY_PEERS; i++) {
				/* A cleared bit means that peer has already answered, so a second status from it
				   is not matched. With pending 0b101, slots 0 and 2 are still awaited. */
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
	/* Absent also covers a status of the wrong size, which ubus_wire_parse leaves NULL. */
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
			/* ubus_wire_parse does not check the children of this list, so the size is tested
			   before the 32-bit read. */
			if (blob_id(cur) != UBUS_ATTR_UNSPEC || blob_len(cur) != 4)
				continue;
			if (n >= UBUS_MAX_NOTIFY_PEERS)
				break;
			nreq->id[n] = blob_get_u32(cur);
			/* Bit n stands for id[n]: three subscribers give 0b111. Subscribers past the limit are
			   not waited for. */
			nreq->pending |= 1u << n;
			n++;
		}
		if (!n)
			ubus_req_complete(req, 0);
		return;
	}
	/* Cleared before status_cb, so the callback sees who is still missing. From 0b11, slot 0
	   leaves 0b10 and slot 1 then completes the request. */
	nreq->pending &= ~(1u << idx);
	if (nreq->status_cb)
		nreq->status_cb(nreq, idx, status);
	if (!nreq->pending) {
		if (nreq->complete_cb)
			nreq->complete_cb(nreq, 0, 0);
		ubus_req_complete(req, 0);
	}
}

void ubus_process_req_msg(struct ubus_context *ctx, const struct ubus_msghdr *hdr,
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
		/* Gets the whole body, while data_cb gets just the data attribute. req is read again
		   afterwards, so this callback must leave it valid. */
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
		/* Stored before completion, because ubus_req_complete hands req->fd to fd_cb. */
		req->fd = fd;
	}
	ubus_req_complete(req, status_of(tb));
}
