/* Serving our objects: calls, notifications and unsubscriptions addressed to
 * them, their replies and deferred answers. */
#include "libubus_internal.h"

#include <unistd.h>

/* Delivers frames addressed to this process's objects and sends the answers. ubus_process_obj_msg
   looks the object up by id; for a call, ubus_process_invoke runs the matching handler and returns
   its result as the status, unless no reply is wanted or the handler deferred it. Handlers send
   data with ubus_send_reply before that status, and a deferred call is ended by
   ubus_complete_deferred_request. Event handlers and subscribers are objects whose nameless method
   forwards to their callback. */
static int ubus_event_dispatch(struct ubus_context *ctx, struct ubus_object *obj,
                               struct ubus_request_data *req, const char *method,
                               struct blob_attr *msg)
{
	struct ubus_event_handler *ev = container_of(obj, struct ubus_event_handler, obj);

	(void)req;
	if (ev->cb)
		ev->cb(ctx, ev, method, msg);
	return 0;
}

static int ubus_subscriber_dispatch(struct ubus_context *ctx, struct ubus_object *obj,
                                    struct ubus_request_data *req, const char *method,
                                    struct blob_attr *msg)
{
	struct ubus_subscriber *s = container_of(obj, struct ubus_subscriber, obj);

	/* The callback's result travels back to the notifier as this subscriber's status. */
	if (s->cb)
		return s->cb(ctx, obj, req, method, msg);
	return 0;
}

/* A NULL name matches every method: events and notifications carry their
 * name in the method field. */
const struct ubus_method ubus_event_method = {.name = NULL, .handler = ubus_event_dispatch};
/* Its address also marks an object as a subscriber: ubus_process_obj_msg compares against it
   before using container_of. */
const struct ubus_method ubus_subscriber_method = {.name = NULL,
                                                   .handler = ubus_subscriber_dispatch};

struct ubus_object *ubus_find_object(struct ubus_context *ctx, uint32_t id)
{
	struct ubus_object *obj;

	/* Gives NULL for an unknown id, which the callers here test for. */
	return avl_find_element(&ctx->objects, &id, obj, avl);
}

static void ubus_send_status(struct ubus_context *ctx, const struct ubus_request_data *req,
                             int status, int fd)
{
	/* Discards whatever a handler left in ctx->buf, so data must have gone out before the status. */
	ubus_buf_reset(ctx);
	blob_put_u32(&ctx->buf, UBUS_ATTR_STATUS, (uint32_t)status);
	blob_put_u32(&ctx->buf, UBUS_ATTR_OBJID, (uint32_t)req->object);
	ubus_send_msg(ctx, req->seq, ctx->buf.head, UBUS_MSG_STATUS, req->peer, fd);
}

static void ubus_process_invoke(struct ubus_context *ctx, const struct ubus_msghdr *hdr,
                                struct blob_attr **tb, int fd)
{
	/* Lives on this stack frame, so a handler that defers must not keep a pointer to it. req_fd
	   came with the call; fd is what the handler wants to send back. */
	struct ubus_request_data req = {
	        .peer = hdr->peer,
	        .seq = hdr->seq,
	        .fd = -1,
	        .req_fd = fd,
	};
	struct ubus_object *obj = NULL;
	const char *method;
	int ret;
	bool no_reply = tb[UBUS_ATTR_NO_REPLY] && blob_get_int8(tb[UBUS_ATTR_NO_REPLY]);

	if (tb[UBUS_ATTR_OBJID]) {
		req.object = blob_get_u32(tb[UBUS_ATTR_OBJID]);
		obj = ubus_find_object(ctx, req.object);
	}
	/* User and group point into the received frame and are valid only as long as it is.
	   ubus_wire_parse has checked that they end in a NUL. */
	if (tb[UBUS_ATTR_USER])
		req.acl.user = blob_data(tb[UBUS_ATTR_USER]);
	if (tb[UBUS_ATTR_GROUP])
		req.acl.group = blob_data(tb[UBUS_ATTR_GROUP]);
	if (!obj) {
		ret = UBUS_STATUS_NOT_FOUND;
		goto send;
	}
	req.acl.object = obj->name;
	if (!tb[UBUS_ATTR_METHOD] || !tb[UBUS_ATTR_DATA]) {
		ret = UBUS_STATUS_INVALID_ARGUMENT;
		goto send;
	}
	method = blob_data(tb[UBUS_ATTR_METHOD]);
	ret = UBUS_STATUS_METHOD_NOT_FOUND;
	for (int i = 0; i < obj->n_methods; i++) {
		const struct ubus_method *m = &obj->methods[i];

		/* The first match wins, and an entry without a name matches any method. */
		if (m->name && strcmp(m->name, method) != 0)
			continue;
		/* Leaves ret at "method not found", as if the entry did not exist. */
		if (!m->handler)
			break;
		/* Held back during the handler, so that its data replies and the status can leave in one
		   write. Both branches below must uncork. */
		ubus_cork(ctx);
		ret = m->handler(ctx, obj, &req, method, tb[UBUS_ATTR_DATA]);
		if (no_reply || req.deferred) {
			ubus_uncork(ctx);
		} else {
			ubus_send_status(ctx, &req, ret, req.fd);
			/* Sending the status closed the descriptor; -1 prevents a second close below. */
			req.fd = -1;
			ubus_uncork(ctx);
		}
		/* A handler that wants to keep the caller's descriptor has to set req_fd to -1. */
		if (req.req_fd >= 0)
			close(req.req_fd);
		/* Reached with an open descriptor when no reply was sent; a deferred request keeps its own
		   for the later status. */
		if (req.fd >= 0 && !req.deferred)
			close(req.fd);
		return;
	}
send:
	/* No handler ran on the way here, so ret holds one of the errors set above. */
	if (req.req_fd >= 0)
		close(req.req_fd);
	if (no_reply || req.deferred) {
		if (req.fd >= 0 && !req.deferred)
			close(req.fd);
		return;
	}
	ubus_send_status(ctx, &req, ret, req.fd);
}

void ubus_process_obj_msg(struct ubus_context *ctx, const struct ubus_msghdr *hdr,
                          struct blob_attr *body, int fd)
{
	struct blob_attr *tb[UBUS_ATTR_MAX];
	struct ubus_object *obj;

	ubus_wire_parse(body, tb);
	if (hdr->type == UBUS_MSG_INVOKE) {
		ubus_process_invoke(ctx, hdr, tb, fd);
		return;
	}
	/* Only calls pass a descriptor on; for other types it is closed at once. */
	if (fd >= 0)
		close(fd);
	if (!tb[UBUS_ATTR_OBJID])
		return;
	obj = ubus_find_object(ctx, blob_get_u32(tb[UBUS_ATTR_OBJID]));
	if (!obj)
		return;
	if (hdr->type == UBUS_MSG_NOTIFY) {
		if (!tb[UBUS_ATTR_ACTIVE])
			return;
		/* Updated before subscribe_cb, which can then read the new state from the object. */
		obj->has_subscribers = blob_get_int8(tb[UBUS_ATTR_ACTIVE]) != 0;
		if (obj->subscribe_cb)
			obj->subscribe_cb(ctx, obj);
		return;
	}
	/* Only an object embedded in a ubus_subscriber may go through container_of below; the method
	   table proves that it is one. */
	if (hdr->type == UBUS_MSG_UNSUBSCRIBE && obj->methods == &ubus_subscriber_method &&
	    tb[UBUS_ATTR_TARGET]) {
		struct ubus_subscriber *s = container_of(obj, struct ubus_subscriber, obj);

		if (s->remove_cb)
			s->remove_cb(ctx, s, blob_get_u32(tb[UBUS_ATTR_TARGET]));
	}
}

int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req, struct blob_attr *msg)
{
	/* Resets the buffer before msg is read, so msg must not itself be built in ctx->buf. */
	ubus_buf_reset(ctx);
	blob_put_u32(&ctx->buf, UBUS_ATTR_OBJID, (uint32_t)req->object);
	/* Copies the contents without msg's own header. A NULL msg still gives an empty data
	   attribute, and the receiver calls data_cb only when that attribute is present. */
	if (!blob_put(&ctx->buf, UBUS_ATTR_DATA, msg ? blob_data(msg) : NULL,
	              msg ? (unsigned int)blob_len(msg) : 0))
		return UBUS_STATUS_NO_MEMORY;
	if (ubus_send_msg(ctx, req->seq, ctx->buf.head, UBUS_MSG_DATA, req->peer, -1) < 0)
		return UBUS_STATUS_NO_DATA;
	return 0;
}

void ubus_complete_deferred_request(struct ubus_context *ctx, struct ubus_request_data *req,
                                    int ret)
{
	ubus_send_status(ctx, req, ret, req->fd);
	/* The descriptor went out with the status and is closed on this side. */
	req->fd = -1;
}
