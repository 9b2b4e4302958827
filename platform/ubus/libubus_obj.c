/* Publishing objects, lookups, calls, notifications, subscriptions and events
 * of the bus client library. */
#include "libubus_internal.h"

#include <unistd.h>

/* ---- synchronous helpers ---- */

static int ubus_sync_request(struct ubus_context *ctx, struct ubus_request *req, int type,
                             uint32_t peer, ubus_data_handler_t raw_cb, void *priv, int timeout)
{
	/* The payload is whatever the caller has just built in ctx->buf, so nothing else may touch
	   that shared buffer between ubus_buf_reset and this call. */
	int ret = ubus_start_request(ctx, req, ctx->buf.head, type, peer, -1);

	if (ret)
		return ret;
	/* Callers pass an uninitialised stack request, so these fields are filled in only after
	   ubus_start_request has run and before ubus_complete_request handles the reply. The stack
	   request and priv stay valid because this function does not return until completion does. */
	req->raw_data_cb = raw_cb;
	req->priv = priv;
	return ubus_complete_request(ctx, req, timeout);
}

/* ---- lookup ---- */

struct lookup_priv {
	/* Two modes share this struct: with id set only the object id is stored, otherwise cb receives
	   the full description of the object. */
	ubus_lookup_handler_t cb;
	void *priv;
	uint32_t *id;
};

static void ubus_lookup_data(struct ubus_request *req, int type, struct blob_attr *body)
{
	struct lookup_priv *lp = req->priv;
	struct blob_attr *tb[UBUS_ATTR_MAX];
	struct ubus_object_data od = {0};

	(void)type;
	ubus_wire_parse(body, tb);
	/* A reply without an object id describes nothing usable and is ignored in both modes. */
	if (!tb[UBUS_ATTR_OBJID])
		return;
	od.id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
	/* Each reply that gets here overwrites the id, so the last one wins if several arrive. */
	if (lp->id) {
		*lp->id = od.id;
		return;
	}
	if (!tb[UBUS_ATTR_OBJPATH])
		return;
	/* The path and signature point into the received message rather than being copied. A callback
	   that needs them later must duplicate them, as ubus_auto_lookup_cb does with the path. */
	od.path = blob_data(tb[UBUS_ATTR_OBJPATH]);
	if (tb[UBUS_ATTR_OBJTYPE])
		od.type_id = blob_get_u32(tb[UBUS_ATTR_OBJTYPE]);
	od.signature = tb[UBUS_ATTR_SIGNATURE];
	if (lp->cb)
		lp->cb(req->ctx, &od, lp->priv);
}

int ubus_lookup(struct ubus_context *ctx, const char *path, ubus_lookup_handler_t cb, void *priv)
{
	struct lookup_priv lp = {.cb = cb, .priv = priv};
	struct ubus_request req;

	ubus_buf_reset(ctx);
	/* Without a path the request carries no filter; ubus_auto_subscribe relies on this to list the
	   existing objects. */
	if (path)
		blob_put_string(&ctx->buf, UBUS_ATTR_OBJPATH, path);
	return ubus_sync_request(ctx, &req, UBUS_MSG_LOOKUP, 0, ubus_lookup_data, &lp, 0);
}

int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id)
{
	/* The result goes to a local first, so the caller's id is left untouched when the lookup
	   fails. */
	uint32_t found = 0;
	struct lookup_priv lp = {.id = &found};
	struct ubus_request req;
	int ret;

	if (!path)
		return UBUS_STATUS_INVALID_ARGUMENT;
	ubus_buf_reset(ctx);
	blob_put_string(&ctx->buf, UBUS_ATTR_OBJPATH, path);
	ret = ubus_sync_request(ctx, &req, UBUS_MSG_LOOKUP, 0, ubus_lookup_data, &lp, 0);
	if (ret == 0 && id)
		*id = found;
	return ret;
}

/* ---- objects ---- */

static bool ubus_push_signature(struct blob_buf *b, const struct ubus_object_type *type)
{
	/* Builds one nested attribute with a table per method, each mapping argument names to their
	   blobmsg type numbers. The tables must be closed before the outer nest, since closing fixes
	   up the enclosing length. */
	void *sig = blob_nest_start(b, UBUS_ATTR_SIGNATURE);

	if (!sig)
		return false;
	for (int i = 0; i < type->n_methods; i++) {
		const struct ubus_method *m = &type->methods[i];
		void *tbl = blobmsg_open_table(b, m->name);

		if (!tbl)
			return false;
		for (int j = 0; j < m->n_policy; j++) {
			/* A zero mask publishes every argument; otherwise bit j selects policy entry j. With
			   mask 0x5 and three entries, entries 0 and 2 are written and entry 1 is skipped. */
			if (m->mask && !(m->mask & (1ul << j)))
				continue;
			if (blobmsg_add_u32(b, m->policy[j].name, (uint32_t)m->policy[j].type) < 0)
				return false;
		}
		blobmsg_close_table(b, tbl);
	}
	blob_nest_end(b, sig);
	return true;
}

/* got_id tells a request that merely succeeded from one whose reply really delivered an object id. */
struct add_priv {
	struct ubus_object *obj;
	bool got_id;
};

static void ubus_add_object_data(struct ubus_request *req, int type, struct blob_attr *body)
{
	struct add_priv *ap = req->priv;
	struct blob_attr *tb[UBUS_ATTR_MAX];

	(void)type;
	ubus_wire_parse(body, tb);
	if (!tb[UBUS_ATTR_OBJID])
		return;
	ap->obj->id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
	ap->got_id = true;
	/* The type id is cached in the shared type, so the next object of that type sends just the
	   number instead of the whole signature. */
	if (tb[UBUS_ATTR_OBJTYPE] && ap->obj->type)
		ap->obj->type->id = blob_get_u32(tb[UBUS_ATTR_OBJTYPE]);
}

int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj)
{
	struct add_priv ap = {.obj = obj};
	struct ubus_request req;
	int ret;

	ubus_buf_reset(ctx);
	if (obj->name)
		blob_put_string(&ctx->buf, UBUS_ATTR_OBJPATH, obj->name);
	if (obj->type) {
		/* A nonzero id means the type is already known to the daemon; zero means its signature has
		   to be spelled out. */
		if (obj->type->id)
			blob_put_u32(&ctx->buf, UBUS_ATTR_OBJTYPE, (uint32_t)obj->type->id);
		else if (!ubus_push_signature(&ctx->buf, obj->type))
			return UBUS_STATUS_NO_MEMORY;
	}
	ret = ubus_sync_request(ctx, &req, UBUS_MSG_ADD_OBJECT, 0, ubus_add_object_data, &ap, 0);
	if (ret)
		return ret;
	if (!ap.got_id)
		return UBUS_STATUS_NO_DATA;
	/* The tree key points at the object's own id field, so the id must not change while the object
	   is in the tree. */
	obj->avl.key = &obj->id;
	if (avl_insert(&ctx->objects, &obj->avl) != 0)
		return UBUS_STATUS_UNKNOWN_ERROR;
	return 0;
}

static void ubus_remove_object_data(struct ubus_request *req, int type, struct blob_attr *body)
{
	struct ubus_object *obj = req->priv;
	struct blob_attr *tb[UBUS_ATTR_MAX];

	(void)type;
	ubus_wire_parse(body, tb);
	/* A type id in the reply invalidates the cached one. Clearing it makes the next
	   ubus_add_object send the full signature again. */
	if (tb[UBUS_ATTR_OBJTYPE] && obj->type)
		obj->type->id = 0;
}

int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj)
{
	struct ubus_request req;
	int ret;

	ubus_buf_reset(ctx);
	blob_put_u32(&ctx->buf, UBUS_ATTR_OBJID, (uint32_t)obj->id);
	ret = ubus_sync_request(ctx, &req, UBUS_MSG_REMOVE_OBJECT, 0, ubus_remove_object_data, obj,
	                        0);
	if (ret)
		return ret;
	/* The object is unlinked only if the tree entry under this id is this very object, so a
	   different object with the same id is left alone. */
	if (ubus_find_object(ctx, obj->id) == obj)
		avl_delete(&ctx->objects, &obj->avl);
	/* Cleared only after avl_delete, because the tree key is this field. Zero also marks the
	   object as unpublished, which ubus_register_event_handler tests. */
	obj->id = 0;
	/* The method pointer is what identifies an object embedded in a ubus_subscriber, and only then
	   is container_of valid. Other objects must therefore not use ubus_subscriber_method. */
	if (obj->methods == &ubus_subscriber_method) {
		struct ubus_subscriber *s = container_of(obj, struct ubus_subscriber, obj);

		/* A null next means the list head was never initialised, and an empty list means the
		   subscriber is not on the auto list; neither needs unlinking. */
		if (s->list.next && !list_empty(&s->list))
			list_del_init(&s->list);
	}
	return 0;
}

/* ---- calls ---- */

static int ubus_put_invoke(struct ubus_context *ctx, uint32_t obj, const char *method,
                           struct blob_attr *msg)
{
	ubus_buf_reset(ctx);
	blob_put_u32(&ctx->buf, UBUS_ATTR_OBJID, (uint32_t)obj);
	blob_put_string(&ctx->buf, UBUS_ATTR_METHOD, method);
	/* The data attribute is written even without a message, in which case it is empty. */
	if (!blob_put(&ctx->buf, UBUS_ATTR_DATA, msg ? blob_data(msg) : NULL,
	              msg ? (unsigned int)blob_len(msg) : 0))
		return UBUS_STATUS_NO_MEMORY;
	return 0;
}

int ubus_invoke_async_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
                         struct blob_attr *msg, struct ubus_request *req, int fd)
{
	int ret;

	/* Both early failures leave the request zeroed with a valid empty list head and close the
	   descriptor, so the caller must not close fd again after them. */
	if (!method) {
		memset(req, 0, sizeof(*req));
		INIT_LIST_HEAD(&req->list);
		if (fd >= 0)
			close(fd);
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
	ret = ubus_put_invoke(ctx, obj, method, msg);
	if (ret) {
		memset(req, 0, sizeof(*req));
		INIT_LIST_HEAD(&req->list);
		if (fd >= 0)
			close(fd);
		return ret;
	}
	return ubus_start_request(ctx, req, ctx->buf.head, UBUS_MSG_INVOKE, obj, fd);
}

int ubus_invoke_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
                   struct blob_attr *msg, ubus_data_handler_t cb, void *priv, int timeout, int fd)
{
	struct ubus_request req;
	int ret = ubus_invoke_async_fd(ctx, obj, method, msg, &req, fd);

	if (ret)
		return ret;
	/* Set after the start call, since ubus_invoke_async_fd may clear the whole request. */
	req.data_cb = cb;
	req.priv = priv;
	return ubus_complete_request(ctx, &req, timeout);
}

/* ---- notifications ---- */

static int ubus_put_notify(struct ubus_context *ctx, struct ubus_object *obj, const char *type,
                           struct blob_attr *msg, bool no_reply)
{
	ubus_buf_reset(ctx);
	blob_put_u32(&ctx->buf, UBUS_ATTR_OBJID, (uint32_t)obj->id);
	blob_put_string(&ctx->buf, UBUS_ATTR_METHOD, type);
	/* The attribute is present only for notifications that want no answer; its absence means
	   replies are expected. */
	if (no_reply)
		blob_put_u8(&ctx->buf, UBUS_ATTR_NO_REPLY, 1);
	if (!blob_put(&ctx->buf, UBUS_ATTR_DATA, msg ? blob_data(msg) : NULL,
	              msg ? (unsigned int)blob_len(msg) : 0))
		return UBUS_STATUS_NO_MEMORY;
	return 0;
}

int ubus_notify_async(struct ubus_context *ctx, struct ubus_object *obj, const char *type,
                      struct blob_attr *msg, struct ubus_notify_request *req)
{
	int ret;

	/* Initialised before any check, so the request is in a defined state even when this returns
	   early. */
	memset(req, 0, sizeof(*req));
	INIT_LIST_HEAD(&req->req.list);
	if (!type)
		return UBUS_STATUS_INVALID_ARGUMENT;
	ret = ubus_put_notify(ctx, obj, type, msg, false);
	if (ret)
		return ret;
	ret = ubus_start_request(ctx, &req->req, ctx->buf.head, UBUS_MSG_NOTIFY, obj->id, -1);
	req->req.notify = true;
	return ret;
}

int ubus_notify(struct ubus_context *ctx, struct ubus_object *obj, const char *type,
                struct blob_attr *msg, int timeout)
{
	struct ubus_notify_request req;
	int ret;

	/* A negative timeout means fire and forget: no request is tracked, and the caller gets 0
	   whatever the outcome. */
	if (timeout < 0) {
		if (!type || ubus_put_notify(ctx, obj, type, msg, true))
			return 0;
		/* With no request object to carry it, a fresh sequence number is taken from the context
		   directly. */
		ubus_send_msg(ctx, ++ctx->request_seq, ctx->buf.head, UBUS_MSG_NOTIFY, obj->id, -1);
		return 0;
	}
	ret = ubus_notify_async(ctx, obj, type, msg, &req);
	if (ret)
		return ret;
	return ubus_complete_request(ctx, &req.req, timeout);
}

/* ---- subscribers ---- */

/* Subscribers with new_obj_cb follow every object that appears and that the
 * callback accepts, including those already there. */
struct auto_found {
	/* Parallel arrays of the objects seen during a lookup. They are collected first and offered
	   afterwards, because subscribing sends its own request through the same ctx->buf while the
	   lookup would still be in progress. */
	uint32_t *ids;
	char **paths;
	size_t n, cap;
};

static void ubus_auto_lookup_cb(struct ubus_context *ctx, struct ubus_object_data *obj, void *priv)
{
	struct auto_found *f = priv;

	(void)ctx;
	/* Capacity grows 16, 32, 64 and so on. It is updated only once both arrays have grown, while
	   each new pointer is stored at once because realloc may have released the old block. */
	if (f->n == f->cap) {
		size_t cap = f->cap ? f->cap * 2 : 16;
		uint32_t *ids = realloc(f->ids, cap * sizeof(*ids));
		char **paths;

		if (!ids)
			return;
		f->ids = ids;
		paths = realloc(f->paths, cap * sizeof(*paths));
		if (!paths)
			return;
		f->paths = paths;
		f->cap = cap;
	}
	f->paths[f->n] = strdup(obj->path);
	/* The count advances only when the path was copied, so every index below n has an id and a
	   path to free. */
	if (f->paths[f->n])
		f->ids[f->n++] = obj->id;
}

static void ubus_auto_offer(struct ubus_context *ctx, struct ubus_subscriber *s, uint32_t id,
                            const char *path)
{
	if (s->new_obj_cb && s->new_obj_cb(ctx, s, path))
		ubus_subscribe(ctx, s, id);
}

static void ubus_auto_event_cb(struct ubus_context *ctx, struct ubus_event_handler *ev,
                               const char *type, struct blob_attr *msg)
{
	static const struct blobmsg_policy policy[2] = {
	        {.name = "id", .type = BLOBMSG_TYPE_INT32},
	        {.name = "path", .type = BLOBMSG_TYPE_STRING},
	};
	struct blob_attr *tb[2];
	struct ubus_subscriber *s, *tmp;

	(void)ev;
	(void)type;
	/* The policy order fixes the indexes: tb[0] is the id and tb[1] the path. An event lacking
	   either is dropped. */
	blobmsg_parse(policy, 2, tb, blob_data(msg), (unsigned int)blob_len(msg));
	if (!tb[0] || !tb[1])
		return;
	/* The safe iterator allows the current subscriber to be taken off the list by its own
	   callback, as ubus_remove_object does. */
	list_for_each_entry_safe(s, tmp, &ctx->auto_subscribers, list)
	        ubus_auto_offer(ctx, s, blobmsg_get_u32(tb[0]), blobmsg_get_string(tb[1]));
}

static int ubus_auto_subscribe(struct ubus_context *ctx, struct ubus_subscriber *s)
{
	struct auto_found f = {0};
	int ret;

	/* One event handler per context serves all auto subscribers; its nonzero object id shows that
	   it has been published already. */
	if (!ctx->auto_subscriber_event.obj.id) {
		ctx->auto_subscriber_event.cb = ubus_auto_event_cb;
		ret = ubus_register_event_handler(ctx, &ctx->auto_subscriber_event,
		                                  "ubus.object.add");
		if (ret)
			return ret;
	}
	/* The subscriber joins the list before the lookup, so an object that appears meanwhile is
	   still reported through the event. The same object can thus be offered twice. */
	list_add_tail(&s->list, &ctx->auto_subscribers);
	ret = ubus_lookup(ctx, NULL, ubus_auto_lookup_cb, &f);
	/* Runs even if the lookup failed, so that entries gathered up to then are offered and their
	   paths freed; the lookup status is still returned. */
	for (size_t i = 0; i < f.n; i++) {
		ubus_auto_offer(ctx, s, f.ids[i], f.paths[i]);
		free(f.paths[i]);
	}
	free(f.ids);
	free(f.paths);
	return ret;
}

int ubus_register_subscriber(struct ubus_context *ctx, struct ubus_subscriber *s)
{
	int ret;

	s->obj.methods = &ubus_subscriber_method;
	s->obj.n_methods = 1;
	/* Makes the list test in ubus_remove_object valid for subscribers that never join the auto
	   list. */
	INIT_LIST_HEAD(&s->list);
	ret = ubus_add_object(ctx, &s->obj);
	if (ret || !s->new_obj_cb)
		return ret;
	return ubus_auto_subscribe(ctx, s);
}

static int ubus_subscription(struct ubus_context *ctx, struct ubus_subscriber *s, uint32_t id,
                             int type)
{
	struct ubus_request req;

	ubus_buf_reset(ctx);
	/* The first id is the subscriber's own and the target is the object to follow, so the
	   subscriber must have been registered before. */
	blob_put_u32(&ctx->buf, UBUS_ATTR_OBJID, (uint32_t)s->obj.id);
	blob_put_u32(&ctx->buf, UBUS_ATTR_TARGET, (uint32_t)id);
	return ubus_sync_request(ctx, &req, type, 0, NULL, NULL, 0);
}

int ubus_subscribe(struct ubus_context *ctx, struct ubus_subscriber *s, uint32_t id)
{
	return ubus_subscription(ctx, s, id, UBUS_MSG_SUBSCRIBE);
}

int ubus_unsubscribe(struct ubus_context *ctx, struct ubus_subscriber *s, uint32_t id)
{
	return ubus_subscription(ctx, s, id, UBUS_MSG_UNSUBSCRIBE);
}

/* ---- events ---- */

static int ubus_event_call(struct ubus_context *ctx)
{
	/* Sends what ubus_put_event_call began, so the caller must have added its fields and closed
	   the data nest first. */
	struct ubus_request req;

	return ubus_sync_request(ctx, &req, UBUS_MSG_INVOKE, UBUS_SYSTEM_OBJECT_EVENT, NULL, NULL,
	                         0);
}

static void ubus_put_event_call(struct ubus_context *ctx, const char *method, void **data)
{
	/* Leaves the data nest open and hands it back through data; the caller fills it and ends it
	   with blob_nest_end. */
	ubus_buf_reset(ctx);
	blob_put_u32(&ctx->buf, UBUS_ATTR_OBJID, UBUS_SYSTEM_OBJECT_EVENT);
	blob_put_string(&ctx->buf, UBUS_ATTR_METHOD, method);
	*data = blob_nest_start(&ctx->buf, UBUS_ATTR_DATA);
}

int ubus_register_event_handler(struct ubus_context *ctx, struct ubus_event_handler *ev,
                                const char *pattern)
{
	void *data;

	if (!pattern)
		return UBUS_STATUS_INVALID_ARGUMENT;
	/* The object is published only on first use, so calling again with the same handler just
	   registers a further pattern. */
	if (!ev->obj.id) {
		int ret;

		/* Name and type must be given together or both left out; one without the other is
		   rejected. */
		if (!!ev->obj.name != !!ev->obj.type)
			return UBUS_STATUS_INVALID_ARGUMENT;
		if (!ev->obj.methods) {
			ev->obj.methods = &ubus_event_method;
			ev->obj.n_methods = 1;
		}
		ret = ubus_add_object(ctx, &ev->obj);
		if (ret)
			return ret;
	}
	/* Built only after ubus_add_object, which resets and reuses the same buffer. */
	ubus_put_event_call(ctx, "register", &data);
	blobmsg_add_u32(&ctx->buf, "object", ev->obj.id);
	blobmsg_add_string(&ctx->buf, "pattern", pattern);
	blob_nest_end(&ctx->buf, data);
	return ubus_event_call(ctx);
}

int ubus_send_event(struct ubus_context *ctx, const char *id, struct blob_attr *data)
{
	void *nest;

	if (!id || !data)
		return UBUS_STATUS_INVALID_ARGUMENT;
	ubus_put_event_call(ctx, "send", &nest);
	blobmsg_add_string(&ctx->buf, "id", id);
	/* The contents of data, without its own header, are wrapped again as a table named "data"
	   beside the event id. */
	if (blobmsg_add_field(&ctx->buf, BLOBMSG_TYPE_TABLE, "data", blob_data(data),
	                      (unsigned int)blob_len(data)) < 0)
		return UBUS_STATUS_NO_MEMORY;
	blob_nest_end(&ctx->buf, nest);
	return ubus_event_call(ctx);
}

/* ---- monitor ---- */

static int ubus_monitor_call(struct ubus_context *ctx, const char *method)
{
	struct ubus_request req;

	/* The monitor methods take no arguments here, so the call carries an empty data attribute. */
	if (ubus_put_invoke(ctx, UBUS_SYSTEM_OBJECT_MONITOR, method, NULL))
		return UBUS_STATUS_NO_MEMORY;
	return ubus_sync_request(ctx, &req, UBUS_MSG_INVOKE, UBUS_SYSTEM_OBJECT_MONITOR, NULL, NULL,
	                         0);
}

int ubus_monitor_start(struct ubus_context *ctx)
{
	return ubus_monitor_call(ctx, "add");
}

int ubus_monitor_stop(struct ubus_context *ctx)
{
	return ubus_monitor_call(ctx, "remove");
}
