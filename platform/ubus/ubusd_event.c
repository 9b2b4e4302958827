/* Bus daemon: event patterns of handler objects and the delivery of events
 * (system object 1). */
#include "ubusd_internal.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

struct ubusd_event {
	struct list_head list;
	struct list_head obj_list;
	struct ubusd_object *obj;
	size_t len;
	bool prefix;
	char pattern[];
};

static LIST_HEAD(g_events);
static struct blob_buf g_buf;  /* the delivery message */
static struct blob_buf g_data; /* data of a system event */
static uint32_t g_event_gen;
static uint16_t g_event_seq;

static bool event_match(const struct ubusd_event *ev, const char *name)
{
	if (ev->prefix)
		return !strncmp(name, ev->pattern, ev->len);
	return !strcmp(name, ev->pattern);
}

/* One INVOKE per matching handler object, never to objects of `from`. */
static void event_deliver(struct ubusd_client *from, const char *name, const void *data, size_t len)
{
	struct ubusd_event *ev;
	struct blob_attr *objid;

	if (list_empty(&g_events))
		return;
	g_event_gen++;
	blob_buf_init(&g_buf, 0);
	blob_put_u32(&g_buf, UBUS_ATTR_OBJID, 0);
	blob_put_string(&g_buf, UBUS_ATTR_METHOD, name);
	blob_put(&g_buf, UBUS_ATTR_DATA, data, (unsigned int)len);
	/* taken only now: appending the data may have moved the buffer */
	objid = blob_data(g_buf.head);
	list_for_each_entry(ev, &g_events, list)
	{
		struct ubusd_object *obj = ev->obj;
		uint32_t id = htonl(obj->id);

		if (obj->event_gen == g_event_gen || obj->client == from || !event_match(ev, name))
			continue;
		obj->event_gen = g_event_gen;
		memcpy(blob_data(objid), &id, sizeof(id));
		ubusd_send_frame(obj->client, UBUS_MSG_INVOKE, ++g_event_seq, 0, g_buf.head, -1);
	}
}

void ubusd_system_event(const char *name, const struct ubusd_object *obj)
{
	if (list_empty(&g_events))
		return;
	blob_buf_init(&g_data, 0);
	blobmsg_add_u32(&g_data, "id", obj->id);
	blobmsg_add_string(&g_data, "path", obj->path);
	ubusd_system_event_data(name, g_data.head);
}

void ubusd_system_event_data(const char *name, const struct blob_attr *data)
{
	event_deliver(NULL, name, blob_data(data), blob_len(data));
}

enum { EV_REG_OBJECT, EV_REG_PATTERN, __EV_REG_MAX };
static const struct blobmsg_policy ev_reg_policy[__EV_REG_MAX] = {
        [EV_REG_OBJECT] = {.name = "object", .type = BLOBMSG_TYPE_INT32},
        [EV_REG_PATTERN] = {.name = "pattern", .type = BLOBMSG_TYPE_STRING},
};

enum { EV_SEND_ID, EV_SEND_DATA, __EV_SEND_MAX };
static const struct blobmsg_policy ev_send_policy[__EV_SEND_MAX] = {
        [EV_SEND_ID] = {.name = "id", .type = BLOBMSG_TYPE_STRING},
        [EV_SEND_DATA] = {.name = "data", .type = BLOBMSG_TYPE_TABLE},
};

static int event_register(struct ubusd_client *cl, struct blob_attr *data)
{
	struct blob_attr *tb[__EV_REG_MAX];
	struct ubusd_object *obj;
	struct ubusd_event *ev;
	const char *pattern;
	uint32_t id;
	size_t len;

	blobmsg_parse(ev_reg_policy, __EV_REG_MAX, tb, blob_data(data),
	              (unsigned int)blob_len(data));
	if (!tb[EV_REG_OBJECT] || !tb[EV_REG_PATTERN])
		return UBUS_STATUS_INVALID_ARGUMENT;
	id = blobmsg_get_u32(tb[EV_REG_OBJECT]);
	if (id < UBUS_SYSTEM_OBJECT_MAX)
		return UBUS_STATUS_PERMISSION_DENIED;
	obj = ubusd_find_object(id);
	if (!obj)
		return UBUS_STATUS_NOT_FOUND;
	if (obj->client != cl)
		return UBUS_STATUS_PERMISSION_DENIED;
	pattern = blobmsg_get_string(tb[EV_REG_PATTERN]);
	len = strlen(pattern);
	if (!len)
		return UBUS_STATUS_PERMISSION_DENIED;
	if (cl->uid != 0) {
		/* checked without its final "*": "foo.*" is the names after "foo." */
		char *names = strndup(pattern, pattern[len - 1] == '*' ? len - 1 : len);
		bool allowed = names && ubusd_acl_allows(cl, UBUSD_ACL_LISTEN, names);

		free(names);
		if (!allowed)
			return UBUS_STATUS_PERMISSION_DENIED;
	}
	ev = calloc(1, sizeof(*ev) + len + 1);
	if (!ev)
		return UBUS_STATUS_NO_MEMORY;
	memcpy(ev->pattern, pattern, len + 1);
	ev->prefix = pattern[len - 1] == '*';
	ev->len = ev->prefix ? len - 1 : len;
	ev->obj = obj;
	list_add_tail(&ev->list, &g_events);
	list_add_tail(&ev->obj_list, &obj->events);
	return 0;
}

static int event_send(struct ubusd_client *cl, struct blob_attr *data)
{
	struct blob_attr *tb[__EV_SEND_MAX];
	const char *id;

	blobmsg_parse(ev_send_policy, __EV_SEND_MAX, tb, blob_data(data),
	              (unsigned int)blob_len(data));
	if (!tb[EV_SEND_ID] || !tb[EV_SEND_DATA])
		return UBUS_STATUS_INVALID_ARGUMENT;
	id = blobmsg_get_string(tb[EV_SEND_ID]);
	if (!strncmp(id, "ubus.", 5) || !ubusd_acl_allows(cl, UBUSD_ACL_SEND, id))
		return UBUS_STATUS_PERMISSION_DENIED;
	event_deliver(cl, id, blobmsg_data(tb[EV_SEND_DATA]), blobmsg_data_len(tb[EV_SEND_DATA]));
	return 0;
}

int ubusd_event_call(struct ubusd_client *cl, const char *method, struct blob_attr *data)
{
	if (!strcmp(method, "register") || !strcmp(method, "send")) {
		if (!data)
			return UBUS_STATUS_INVALID_ARGUMENT;
		return method[0] == 'r' ? event_register(cl, data) : event_send(cl, data);
	}
	return UBUS_STATUS_INVALID_COMMAND;
}

void ubusd_event_drop_patterns(struct ubusd_object *obj)
{
	while (!list_empty(&obj->events)) {
		struct ubusd_event *ev =
		        list_first_entry(&obj->events, struct ubusd_event, obj_list);

		list_del(&ev->obj_list);
		list_del(&ev->list);
		free(ev);
	}
}

void ubusd_event_reset(void)
{
	blob_buf_free(&g_buf);
	memset(&g_buf, 0, sizeof(g_buf));
	blob_buf_free(&g_data);
	memset(&g_data, 0, sizeof(g_data));
}
