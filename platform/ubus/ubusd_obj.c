/* Bus daemon: objects, types, lookups, calls and subscriptions. */
#include "ubusd_internal.h"

#include <arpa/inet.h>
#include <libubox/avl-cmp.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct ubusd_subscription {
	struct list_head target_list;
	struct list_head sub_list;
	struct ubusd_object *subscriber;
	struct ubusd_object *target;
};

/* Callers waiting on an owner get an error status if the object goes away,
 * instead of waiting for an answer that can no longer come. */
#define UBUSD_MAX_CALLS 4096

struct ubusd_call {
	struct list_head list;
	uint32_t caller;
	uint16_t seq;
};

static struct avl_tree g_objects;
static struct avl_tree g_paths;
static struct avl_tree g_types;
static struct blob_buf g_buf;
static struct blob_buf g_rbuf;

void ubusd_obj_init(void)
{
	avl_init(&g_objects, ubusd_cmp_id, false, NULL);
	avl_init(&g_paths, avl_strcmp, false, NULL);
	avl_init(&g_types, ubusd_cmp_id, false, NULL);
}

struct ubusd_object *ubusd_find_object(uint32_t id)
{
	struct ubusd_object *obj;

	return avl_find_element(&g_objects, &id, obj, avl);
}

static void buf_reset(void)
{
	blob_buf_init(&g_buf, 0);
}

static void send_status(struct ubusd_client *cl, const struct ubus_msghdr *hdr, int status)
{
	buf_reset();
	blob_put_u32(&g_buf, UBUS_ATTR_STATUS, (uint32_t)status);
	ubusd_send_answer(cl, UBUS_MSG_STATUS, hdr->seq, hdr->peer, g_buf.head);
}

/* A message passed on for dest's request was refused (status says why): dest
 * gets that as the answer from objid instead of waiting for one that cannot
 * come. Its own buffer: the refused message may still be in g_buf. */
static void send_refusal(struct ubusd_client *dest, uint16_t seq, uint32_t objid, int status)
{
	blob_buf_init(&g_rbuf, 0);
	blob_put_u32(&g_rbuf, UBUS_ATTR_STATUS, (uint32_t)status);
	blob_put_u32(&g_rbuf, UBUS_ATTR_OBJID, objid);
	ubusd_send_answer(dest, UBUS_MSG_STATUS, seq, objid, g_rbuf.head);
}

/* ---- types and objects ---- */

static struct ubusd_type *type_new(struct blob_attr *sig)
{
	const uint8_t *p = blob_data(sig);
	size_t rem = blob_len(sig);
	struct ubusd_type *t;

	/* each method is a named blobmsg table; anything else and the object
	 * simply gets no type */
	while (rem > 0) {
		const struct blob_attr *m = (const struct blob_attr *)p;
		size_t pad;

		if (rem < sizeof(*m) || !blob_is_extended(m) ||
		    !blobmsg_check_attr_len(m, true, rem))
			return NULL;
		pad = blob_pad_len(m);
		if (pad > rem)
			break;
		p += pad;
		rem -= pad;
	}
	t = calloc(1, sizeof(*t));
	if (!t)
		return NULL;
	t->sig = blob_memdup(sig);
	if (!t->sig) {
		free(t);
		return NULL;
	}
	t->id = ubusd_new_id(&g_types);
	t->avl.key = &t->id;
	avl_insert(&g_types, &t->avl);
	return t;
}

static void type_unref(struct ubusd_type *t)
{
	if (!t || --t->refcount > 0)
		return;
	avl_delete(&g_types, &t->avl);
	free(t->sig);
	free(t);
}

static void notify_active(struct ubusd_object *target, bool active)
{
	buf_reset();
	blob_put_u32(&g_buf, UBUS_ATTR_OBJID, target->id);
	blob_put_u8(&g_buf, UBUS_ATTR_ACTIVE, active);
	ubusd_send_frame(target->client, UBUS_MSG_NOTIFY, target->notify_seq++, 0, g_buf.head, -1);
}

static void subscription_free(struct ubusd_subscription *s)
{
	struct ubusd_object *target = s->target;

	list_del(&s->target_list);
	list_del(&s->sub_list);
	free(s);
	if (list_empty(&target->subscribers))
		notify_active(target, false);
}

static void call_track(struct ubusd_object *obj, uint32_t caller, uint16_t seq)
{
	struct ubusd_call *c;

	if (obj->n_calls >= UBUSD_MAX_CALLS)
		return;
	c = malloc(sizeof(*c));
	if (!c)
		return;
	c->caller = caller;
	c->seq = seq;
	list_add_tail(&c->list, &obj->calls);
	obj->n_calls++;
}

static void call_done(struct ubusd_object *obj, uint32_t caller, uint16_t seq)
{
	struct ubusd_call *c;

	list_for_each_entry(c, &obj->calls, list)
	{
		if (c->caller == caller && c->seq == seq) {
			list_del(&c->list);
			obj->n_calls--;
			free(c);
			return;
		}
	}
}

static void calls_abort(struct ubusd_object *obj)
{
	while (!list_empty(&obj->calls)) {
		struct ubusd_call *c = list_first_entry(&obj->calls, struct ubusd_call, list);
		struct ubusd_client *dest;

		list_del(&c->list);
		dest = avl_find_element(&g_ubusd_clients, &c->caller, dest, avl);
		if (dest) {
			buf_reset();
			blob_put_u32(&g_buf, UBUS_ATTR_STATUS, UBUS_STATUS_NO_DATA);
			blob_put_u32(&g_buf, UBUS_ATTR_OBJID, obj->id);
			ubusd_send_answer(dest, UBUS_MSG_STATUS, c->seq, obj->id, g_buf.head);
		}
		free(c);
	}
	obj->n_calls = 0;
}

static void object_free(struct ubusd_object *obj)
{
	bool had_subscribers = !list_empty(&obj->subscribers);

	calls_abort(obj);

	while (!list_empty(&obj->targets))
		subscription_free(
		        list_first_entry(&obj->targets, struct ubusd_subscription, sub_list));
	while (!list_empty(&obj->subscribers)) {
		struct ubusd_subscription *s =
		        list_first_entry(&obj->subscribers, struct ubusd_subscription, target_list);
		struct ubusd_object *sub = s->subscriber;

		list_del(&s->target_list);
		list_del(&s->sub_list);
		free(s);
		buf_reset();
		blob_put_u32(&g_buf, UBUS_ATTR_OBJID, sub->id);
		blob_put_u32(&g_buf, UBUS_ATTR_TARGET, obj->id);
		ubusd_send_frame(sub->client, UBUS_MSG_UNSUBSCRIBE, sub->unsub_seq++, 0, g_buf.head,
		                 -1);
	}
	if (had_subscribers)
		notify_active(obj, false);
	ubusd_event_drop_patterns(obj);
	avl_delete(&g_objects, &obj->avl);
	if (obj->path) {
		avl_delete(&g_paths, &obj->path_avl);
		ubusd_system_event("ubus.object.remove", obj);
	}
	list_del(&obj->client_list);
	type_unref(obj->type);
	free(obj->path);
	free(obj);
}

void ubusd_client_free_objects(struct ubusd_client *cl)
{
	while (!list_empty(&cl->objects))
		object_free(list_first_entry(&cl->objects, struct ubusd_object, client_list));
}

static int handle_add_object(struct ubusd_client *cl, const struct ubus_msghdr *hdr,
                             struct blob_attr **tb)
{
	const char *path = tb[UBUS_ATTR_OBJPATH] ? blob_data(tb[UBUS_ATTR_OBJPATH]) : NULL;
	struct ubusd_object *obj;

	if (path && (!path[0] || avl_find(&g_paths, path) ||
	             !ubusd_acl_allows(cl, UBUSD_ACL_PUBLISH, path)))
		return UBUS_STATUS_INVALID_ARGUMENT;
	obj = calloc(1, sizeof(*obj));
	if (!obj)
		return UBUS_STATUS_NO_MEMORY;
	if (path) {
		obj->path = strdup(path);
		if (!obj->path) {
			free(obj);
			return UBUS_STATUS_NO_MEMORY;
		}
	}
	if (tb[UBUS_ATTR_SIGNATURE]) {
		obj->type = type_new(tb[UBUS_ATTR_SIGNATURE]);
	} else if (tb[UBUS_ATTR_OBJTYPE]) {
		uint32_t tid = blob_get_u32(tb[UBUS_ATTR_OBJTYPE]);

		obj->type = avl_find_element(&g_types, &tid, obj->type, avl);
	}
	if (obj->type)
		obj->type->refcount++;
	INIT_LIST_HEAD(&obj->subscribers);
	INIT_LIST_HEAD(&obj->targets);
	INIT_LIST_HEAD(&obj->events);
	INIT_LIST_HEAD(&obj->calls);
	obj->client = cl;
	list_add_tail(&obj->client_list, &cl->objects);
	obj->id = ubusd_new_id(&g_objects);
	obj->avl.key = &obj->id;
	avl_insert(&g_objects, &obj->avl);
	if (obj->path) {
		obj->path_avl.key = obj->path;
		avl_insert(&g_paths, &obj->path_avl);
	}

	buf_reset();
	blob_put_u32(&g_buf, UBUS_ATTR_OBJID, obj->id);
	if (obj->type)
		blob_put_u32(&g_buf, UBUS_ATTR_OBJTYPE, obj->type->id);
	ubusd_send_answer(cl, UBUS_MSG_DATA, hdr->seq, hdr->peer, g_buf.head);
	if (obj->path)
		ubusd_system_event("ubus.object.add", obj);
	return 0;
}

static int handle_remove_object(struct ubusd_client *cl, const struct ubus_msghdr *hdr,
                                struct blob_attr **tb)
{
	struct ubusd_object *obj;

	if (!tb[UBUS_ATTR_OBJID])
		return UBUS_STATUS_INVALID_ARGUMENT;
	obj = ubusd_find_object(blob_get_u32(tb[UBUS_ATTR_OBJID]));
	if (!obj)
		return UBUS_STATUS_NOT_FOUND;
	if (obj->client != cl)
		return UBUS_STATUS_PERMISSION_DENIED;
	buf_reset();
	blob_put_u32(&g_buf, UBUS_ATTR_OBJID, obj->id);
	if (obj->type && obj->type->refcount == 1)
		blob_put_u32(&g_buf, UBUS_ATTR_OBJTYPE, obj->type->id);
	ubusd_send_answer(cl, UBUS_MSG_DATA, hdr->seq, hdr->peer, g_buf.head);
	object_free(obj);
	return 0;
}

/* ---- lookup ---- */

/* The methods of obj that cl may call; false when obj has methods and none
 * of them is (the object is then not shown at all). */
static bool put_signature(const struct ubusd_client *cl, const struct ubusd_object *obj)
{
	struct blob_attr *sig = obj->type->sig, *m;
	bool any = false, shown = false;
	void *nest;
	size_t rem;

	if (cl->uid == 0) {
		blob_put(&g_buf, UBUS_ATTR_SIGNATURE, blob_data(sig), (unsigned int)blob_len(sig));
		return true;
	}
	nest = blob_nest_start(&g_buf, UBUS_ATTR_SIGNATURE);
	blob_for_each_attr(m, sig, rem)
	{
		any = true;
		if (!ubusd_acl_allows_call(cl, obj->path, blobmsg_name(m)))
			continue;
		blob_put_raw(&g_buf, m, (unsigned int)blob_pad_len(m));
		shown = true;
	}
	blob_nest_end(&g_buf, nest);
	return shown || !any;
}

static void lookup_answer(struct ubusd_client *cl, const struct ubus_msghdr *hdr,
                          const struct ubusd_object *obj)
{
	buf_reset();
	blob_put_string(&g_buf, UBUS_ATTR_OBJPATH, obj->path);
	blob_put_u32(&g_buf, UBUS_ATTR_OBJID, obj->id);
	blob_put_u32(&g_buf, UBUS_ATTR_OBJTYPE, obj->type->id);
	if (put_signature(cl, obj))
		ubusd_send_answer(cl, UBUS_MSG_DATA, hdr->seq, hdr->peer, g_buf.head);
}

static int handle_lookup(struct ubusd_client *cl, const struct ubus_msghdr *hdr,
                         struct blob_attr **tb)
{
	struct ubusd_object *obj;
	const char *path;
	size_t len;
	bool found = false;

	if (!tb[UBUS_ATTR_OBJPATH]) {
		avl_for_each_element(&g_paths, obj, path_avl)
		{
			if (obj->type)
				lookup_answer(cl, hdr, obj);
		}
		return 0;
	}
	path = blob_data(tb[UBUS_ATTR_OBJPATH]);
	len = strlen(path);
	if (!len)
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (path[len - 1] != '*') {
		obj = avl_find_element(&g_paths, path, obj, path_avl);
		if (!obj || !obj->type)
			return UBUS_STATUS_NOT_FOUND;
		lookup_answer(cl, hdr, obj);
		return 0;
	}

	char *prefix = strndup(path, len - 1);

	if (!prefix)
		return UBUS_STATUS_NO_MEMORY;
	obj = avl_find_ge_element(&g_paths, prefix, obj, path_avl);
	while (obj && !strncmp(obj->path, prefix, len - 1)) {
		if (obj->type) {
			lookup_answer(cl, hdr, obj);
			found = true;
		}
		if (avl_is_last(&g_paths, &obj->path_avl))
			break;
		obj = avl_next_element(obj, path_avl);
	}
	free(prefix);
	return found ? 0 : UBUS_STATUS_NOT_FOUND;
}

/* ---- calls ---- */

static void acl_query(struct ubusd_client *cl, const struct ubus_msghdr *hdr)
{
	void *data;

	buf_reset();
	blob_put_u32(&g_buf, UBUS_ATTR_OBJID, UBUS_SYSTEM_OBJECT_ACL);
	data = blob_nest_start(&g_buf, UBUS_ATTR_DATA);
	ubusd_acl_put_query(&g_buf, cl);
	blob_nest_end(&g_buf, data);
	ubusd_send_answer(cl, UBUS_MSG_DATA, hdr->seq, hdr->peer, g_buf.head);
}

static void put_caller(struct ubusd_client *cl)
{
	blob_put_string(&g_buf, UBUS_ATTR_USER, cl->user);
	blob_put_string(&g_buf, UBUS_ATTR_GROUP, cl->group);
}

static int handle_invoke(struct ubusd_client *cl, const struct ubus_msghdr *hdr,
                         struct blob_attr **tb, int *fd)
{
	struct ubusd_object *obj;
	const char *method;
	uint32_t id;
	int ret;

	if (!tb[UBUS_ATTR_METHOD] || !tb[UBUS_ATTR_OBJID])
		return UBUS_STATUS_INVALID_ARGUMENT;
	id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
	method = blob_data(tb[UBUS_ATTR_METHOD]);
	switch (id) {
	case UBUS_SYSTEM_OBJECT_EVENT:
		return ubusd_event_call(cl, method, tb[UBUS_ATTR_DATA]);
	case UBUS_SYSTEM_OBJECT_ACL:
		if (strcmp(method, "query") != 0)
			return UBUS_STATUS_INVALID_COMMAND;
		acl_query(cl, hdr);
		return 0;
	case UBUS_SYSTEM_OBJECT_MONITOR:
		return ubusd_monitor_call(cl, method);
	}
	obj = ubusd_find_object(id);
	if (!obj)
		return UBUS_STATUS_NOT_FOUND;
	if (!ubusd_acl_allows_call(cl, obj->path, method))
		return UBUS_STATUS_PERMISSION_DENIED;
	buf_reset();
	blob_put_u32(&g_buf, UBUS_ATTR_OBJID, obj->id);
	blob_put_string(&g_buf, UBUS_ATTR_METHOD, method);
	put_caller(cl);
	if (tb[UBUS_ATTR_DATA])
		blob_put(&g_buf, UBUS_ATTR_DATA, blob_data(tb[UBUS_ATTR_DATA]),
		         (unsigned int)blob_len(tb[UBUS_ATTR_DATA]));
	ret = ubusd_send_frame(obj->client, UBUS_MSG_INVOKE, hdr->seq, cl->id, g_buf.head, *fd);
	*fd = -1;
	/* a refused call is answered at once with the reason */
	if (ret)
		return ret;
	call_track(obj, cl->id, hdr->seq);
	return -1;
}

/* DATA / STATUS from an object owner, routed back to the caller in peer. */
static void handle_reply(struct ubusd_client *cl, const struct ubus_msghdr *hdr,
                         struct blob_attr *body, struct blob_attr **tb, int *fd)
{
	struct ubusd_object *obj;
	struct ubusd_client *dest;
	int ret;

	if (!tb[UBUS_ATTR_OBJID])
		return;
	obj = ubusd_find_object(blob_get_u32(tb[UBUS_ATTR_OBJID]));
	if (!obj || obj->client != cl)
		return;
	if (hdr->type == UBUS_MSG_STATUS ? !tb[UBUS_ATTR_STATUS] : !tb[UBUS_ATTR_DATA])
		return;
	if (hdr->type == UBUS_MSG_STATUS)
		call_done(obj, hdr->peer, hdr->seq);
	dest = avl_find_element(&g_ubusd_clients, &hdr->peer, dest, avl);
	if (!dest)
		return;
	ret = ubusd_send_frame(dest, hdr->type, hdr->seq, obj->id, body,
	                       hdr->type == UBUS_MSG_STATUS ? *fd : -1);
	if (hdr->type == UBUS_MSG_STATUS)
		*fd = -1;
	/* a caller that misses part of its answer gets an error in its place */
	if (ret && ret != UBUS_STATUS_NO_DATA)
		send_refusal(dest, hdr->seq, obj->id, ret);
}

static int handle_notify(struct ubusd_client *cl, const struct ubus_msghdr *hdr,
                         struct blob_attr **tb)
{
	struct ubusd_subscription *s;
	struct ubusd_object *obj;
	struct blob_attr *objid;
	size_t objid_off;
	bool no_reply;
	int ret;

	if (!tb[UBUS_ATTR_METHOD] || !tb[UBUS_ATTR_OBJID])
		return UBUS_STATUS_INVALID_ARGUMENT;
	obj = ubusd_find_object(blob_get_u32(tb[UBUS_ATTR_OBJID]));
	if (!obj)
		return UBUS_STATUS_NOT_FOUND;
	if (obj->client != cl)
		return UBUS_STATUS_PERMISSION_DENIED;
	no_reply = tb[UBUS_ATTR_NO_REPLY] && blob_get_u8(tb[UBUS_ATTR_NO_REPLY]);
	if (!no_reply) {
		void *list;

		buf_reset();
		blob_put_u32(&g_buf, UBUS_ATTR_OBJID, obj->id);
		list = blob_nest_start(&g_buf, UBUS_ATTR_SUBSCRIBERS);
		list_for_each_entry(s, &obj->subscribers, target_list)
		        blob_put_u32(&g_buf, UBUS_ATTR_UNSPEC, s->subscriber->id);
		blob_nest_end(&g_buf, list);
		blob_put_u32(&g_buf, UBUS_ATTR_STATUS, 0);
		ubusd_send_answer(cl, UBUS_MSG_STATUS, hdr->seq, hdr->peer, g_buf.head);
	}
	if (list_empty(&obj->subscribers))
		return -1;
	buf_reset();
	if (no_reply)
		blob_put_u8(&g_buf, UBUS_ATTR_NO_REPLY, 1);
	objid_off = (size_t)((uint8_t *)blob_put_u32(&g_buf, UBUS_ATTR_OBJID, 0) -
	                     (uint8_t *)g_buf.head);
	blob_put(&g_buf, UBUS_ATTR_METHOD, blob_data(tb[UBUS_ATTR_METHOD]),
	         (unsigned int)blob_len(tb[UBUS_ATTR_METHOD]));
	put_caller(cl);
	if (tb[UBUS_ATTR_DATA])
		blob_put(&g_buf, UBUS_ATTR_DATA, blob_data(tb[UBUS_ATTR_DATA]),
		         (unsigned int)blob_len(tb[UBUS_ATTR_DATA]));
	/* by offset: appending the data may have moved the buffer */
	objid = (struct blob_attr *)((uint8_t *)g_buf.head + objid_off);
	list_for_each_entry(s, &obj->subscribers, target_list)
	{
		uint32_t id = htonl(s->subscriber->id);

		memcpy(blob_data(objid), &id, sizeof(id));
		ret = ubusd_send_frame(s->subscriber->client, UBUS_MSG_INVOKE, hdr->seq, cl->id,
		                       g_buf.head, -1);
		/* the notifier waits for a status from each listed subscriber */
		if (ret && !no_reply)
			send_refusal(cl, hdr->seq, s->subscriber->id, ret);
	}
	return -1;
}

/* ---- subscriptions ---- */

static int handle_subscribe(struct ubusd_client *cl, const struct ubus_msghdr *hdr,
                            struct blob_attr **tb)
{
	struct ubusd_object *sub, *target;
	struct ubusd_subscription *s;
	bool first;

	(void)hdr;
	if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_TARGET])
		return UBUS_STATUS_INVALID_ARGUMENT;
	sub = ubusd_find_object(blob_get_u32(tb[UBUS_ATTR_OBJID]));
	if (!sub)
		return UBUS_STATUS_NOT_FOUND;
	if (sub->client != cl)
		return UBUS_STATUS_INVALID_ARGUMENT;
	target = ubusd_find_object(blob_get_u32(tb[UBUS_ATTR_TARGET]));
	if (!target)
		return UBUS_STATUS_NOT_FOUND;
	if (target->client == cl)
		return UBUS_STATUS_INVALID_ARGUMENT;
	/* an object without a path is only for its owner's own user or group */
	if (target->path ? !ubusd_acl_allows(cl, UBUSD_ACL_SUBSCRIBE, target->path)
	                 : strcmp(cl->user, target->client->user) != 0 &&
	                           strcmp(cl->group, target->client->group) != 0)
		return UBUS_STATUS_NOT_FOUND;
	s = calloc(1, sizeof(*s));
	if (!s)
		return UBUS_STATUS_NO_MEMORY;
	first = list_empty(&target->subscribers);
	s->subscriber = sub;
	s->target = target;
	list_add_tail(&s->target_list, &target->subscribers);
	list_add_tail(&s->sub_list, &sub->targets);
	if (first)
		notify_active(target, true);
	return 0;
}

static int handle_unsubscribe(struct ubusd_client *cl, const struct ubus_msghdr *hdr,
                              struct blob_attr **tb)
{
	struct ubusd_object *sub;
	struct ubusd_subscription *s;
	uint32_t target;

	(void)hdr;
	if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_TARGET])
		return UBUS_STATUS_INVALID_ARGUMENT;
	sub = ubusd_find_object(blob_get_u32(tb[UBUS_ATTR_OBJID]));
	if (!sub || sub->client != cl)
		return UBUS_STATUS_NOT_FOUND;
	target = blob_get_u32(tb[UBUS_ATTR_TARGET]);
	list_for_each_entry(s, &sub->targets, sub_list)
	{
		if (s->target->id == target) {
			subscription_free(s);
			return 0;
		}
	}
	return UBUS_STATUS_NOT_FOUND;
}

/* ---- dispatch ---- */

void ubusd_dispatch(struct ubusd_client *cl, const struct ubus_msghdr *hdr, struct blob_attr *body,
                    int fd)
{
	struct blob_attr *tb[UBUS_ATTR_MAX];
	int ret;

	ubus_wire_parse(body, tb);
	switch (hdr->type) {
	case UBUS_MSG_PING:
		ubusd_send_answer(cl, UBUS_MSG_DATA, hdr->seq, hdr->peer, body);
		ret = 0;
		break;
	case UBUS_MSG_LOOKUP:
		ret = handle_lookup(cl, hdr, tb);
		break;
	case UBUS_MSG_ADD_OBJECT:
		ret = handle_add_object(cl, hdr, tb);
		break;
	case UBUS_MSG_REMOVE_OBJECT:
		ret = handle_remove_object(cl, hdr, tb);
		break;
	case UBUS_MSG_INVOKE:
		ret = handle_invoke(cl, hdr, tb, &fd);
		break;
	case UBUS_MSG_STATUS:
	case UBUS_MSG_DATA:
		handle_reply(cl, hdr, body, tb, &fd);
		ret = -1;
		break;
	case UBUS_MSG_SUBSCRIBE:
		ret = handle_subscribe(cl, hdr, tb);
		break;
	case UBUS_MSG_UNSUBSCRIBE:
		ret = handle_unsubscribe(cl, hdr, tb);
		break;
	case UBUS_MSG_NOTIFY:
		ret = handle_notify(cl, hdr, tb);
		break;
	default:
		/* HELLO, MONITOR and unknown types are not requests a client may make */
		ret = UBUS_STATUS_INVALID_COMMAND;
		break;
	}
	if (fd >= 0)
		close(fd);
	if (ret >= 0)
		send_status(cl, hdr, ret);
}

void ubusd_obj_reset(void)
{
	blob_buf_free(&g_buf);
	memset(&g_buf, 0, sizeof(g_buf));
	blob_buf_free(&g_rbuf);
	memset(&g_rbuf, 0, sizeof(g_rbuf));
	ubusd_event_reset();
	ubusd_acl_reset();
}
