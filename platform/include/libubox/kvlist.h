/* String-keyed store of copied values, iterated in key order. */
#ifndef __LIBUBOX_KVLIST_H
#define __LIBUBOX_KVLIST_H

#include "avl-cmp.h"
#include "avl.h"


/* Maps strings to values in an AVL tree. kvlist_set asks get_len for the size of the value and
   stores value and key together in one node; kvlist_get hands back the value inside that node, so
   the pointer dies when the entry is replaced or deleted. */
struct kvlist {
	struct avl_tree avl;
	/* byte size of a value, asked on every kvlist_set */
	int (*get_len)(struct kvlist *kv, const void *data);
};

struct kvlist_node {
	struct avl_node avl;
	/* the value, followed by the key string */
	char data[0] __attribute__((aligned(4)));
};

#define __avl_list_to_kv(_l) container_of(_l, struct kvlist_node, avl.list)

/* The end test runs before name and value are set, so the list head is not read as a node. The
   step reads __kvn after the body, so the body must not delete the current entry. */
#define kvlist_for_each(kv, name, value)                                                   \
	for (struct kvlist_node *__kvn = __avl_list_to_kv((kv)->avl.list_head.next);       \
	     &__kvn->avl.list != &(kv)->avl.list_head &&                                   \
	     ((name) = (const char *)__kvn->avl.key, (value) = (void *)__kvn->data, true); \
	     __kvn = __avl_list_to_kv(__kvn->avl.list.next))

/* false rules out duplicate keys. */
#define KVLIST_INIT(_name, _get_len)                                                          \
	{                                                                                     \
		.avl = AVL_TREE_INIT(_name.avl, avl_strcmp, false, NULL), .get_len = _get_len \
	}

#define KVLIST(_name, _get_len) struct kvlist _name = KVLIST_INIT(_name, _get_len)

void kvlist_init(struct kvlist *kv, int (*get_len)(struct kvlist *kv, const void *data));
void kvlist_free(struct kvlist *kv);
void *kvlist_get(struct kvlist *kv, const char *name);
bool kvlist_set(struct kvlist *kv, const char *name, const void *data);
bool kvlist_delete(struct kvlist *kv, const char *name);

int kvlist_strlen(struct kvlist *kv, const void *data);
int kvlist_blob_len(struct kvlist *kv, const void *data);


#endif
