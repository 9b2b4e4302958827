/* Internal interface between the parts of the bus daemon. */
#ifndef UBUSD_INTERNAL_H
#define UBUSD_INTERNAL_H

#include "ubusd.h"
#include "ubus_wire.h"
#include "ubusd_acl.h"
#include <libubox/blobmsg.h>

struct ubusd_type {
	struct avl_node avl;
	uint32_t id;
	int refcount;
	struct blob_attr *sig;
};

struct ubusd_object {
	struct avl_node avl;
	struct avl_node path_avl;
	uint32_t id;
	char *path;
	struct ubusd_type *type;
	struct ubusd_client *client;
	struct list_head client_list;

	struct list_head subscribers; /* subscriptions to this object */
	struct list_head targets;     /* subscriptions this object holds */
	struct list_head events;      /* event patterns of this object */
	struct list_head calls;       /* calls forwarded to the owner, not yet answered */
	unsigned int n_calls;
	uint16_t notify_seq;
	uint16_t unsub_seq;
	uint32_t event_gen;
};

extern struct avl_tree g_ubusd_clients;

int ubusd_cmp_id(const void *k1, const void *k2, void *ptr);
void ubusd_init(void);
void ubusd_obj_init(void);
void ubusd_obj_reset(void);

/* Random id >= 1024 not yet used in tree. */
uint32_t ubusd_new_id(struct avl_tree *tree);

/* Write one frame to a client now or queue it. fd >= 0 rides along and is
 * closed. 0 when written or queued; otherwise why not:
 * UBUS_STATUS_INVALID_ARGUMENT (body over the message limit),
 * UBUS_STATUS_NO_MEMORY (no room in the client's queue) or
 * UBUS_STATUS_NO_DATA (the client is gone). */
int ubusd_send_frame(struct ubusd_client *cl, int type, uint16_t seq, uint32_t peer,
                     const struct blob_attr *body, int fd);

/* The same for an answer the daemon owes a client (statuses, lookups, whose
 * size the registry bounds): queued past the limit; a client that lets far
 * more pile up is dropped instead. */
int ubusd_send_answer(struct ubusd_client *cl, int type, uint16_t seq, uint32_t peer,
                      const struct blob_attr *body);

/* Handle one decoded message. */
void ubusd_dispatch(struct ubusd_client *cl, const struct ubus_msghdr *hdr, struct blob_attr *body,
                    int fd);

struct ubusd_object *ubusd_find_object(uint32_t id);

/* Calls on the event system object: "register" and "send". */
int ubusd_event_call(struct ubusd_client *cl, const char *method, struct blob_attr *data);

/* "ubus.object.add" / "ubus.object.remove" for obj. */
void ubusd_system_event(const char *name, const struct ubusd_object *obj);

/* An event of the daemon's own with data (a blobmsg table's contents). */
void ubusd_system_event_data(const char *name, const struct blob_attr *data);

/* Forget the event patterns of obj (it is going away). */
void ubusd_event_drop_patterns(struct ubusd_object *obj);

void ubusd_event_reset(void);

/* Remove every object of a client with all side effects. */
void ubusd_client_free_objects(struct ubusd_client *cl);

/* Calls on the monitor system object. */
int ubusd_monitor_call(struct ubusd_client *cl, const char *method);

#endif
