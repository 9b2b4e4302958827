/* kvlist: each entry is one allocation holding the node, the value and the key. */
#include <stdlib.h>
#include <string.h>

#include <libubox/kvlist.h>
#include <libubox/blob.h>

/* Counts the terminator, so that the stored copy is a complete string. */
int kvlist_strlen(struct kvlist *kv, const void *data)
{
	(void)kv;
	return (int)strlen((const char *)data) + 1;
}

int kvlist_blob_len(struct kvlist *kv, const void *data)
{
	(void)kv;
	return (int)blob_pad_len((const struct blob_attr *)data);
}

void kvlist_init(struct kvlist *kv, int (*get_len)(struct kvlist *kv, const void *data))
{
	/* The false refuses duplicate keys, which is why kvlist_set() removes an old entry before
	   inserting. */
	avl_init(&kv->avl, avl_strcmp, false, NULL);
	kv->get_len = get_len;
}

static struct kvlist_node *kvlist_lookup(struct kvlist *kv, const char *name)
{
	struct avl_node *n = avl_find(&kv->avl, name);

	return n ? container_of(n, struct kvlist_node, avl) : NULL;
}

/* The pointer leads into the entry itself and dies when that key is set again or deleted. */
void *kvlist_get(struct kvlist *kv, const char *name)
{
	struct kvlist_node *node = kvlist_lookup(kv, name);

	return node ? node->data : NULL;
}

bool kvlist_delete(struct kvlist *kv, const char *name)
{
	struct kvlist_node *node = kvlist_lookup(kv, name);

	if (!node)
		return false;
	/* The tree node lives inside the allocation, so it must be unlinked before the free. */
	avl_delete(&kv->avl, &node->avl);
	free(node);
	return true;
}

bool kvlist_set(struct kvlist *kv, const char *name, const void *data)
{
	int len = kv->get_len(kv, data);

	if (len < 0)
		return false;

	/* key follows the value, which starts 4-byte aligned right after the node */
	size_t vlen = ((size_t)len + 3) & ~(size_t)3;
	size_t klen = strlen(name) + 1;
	struct kvlist_node *node = malloc(sizeof(*node) + vlen + klen);

	if (!node)
		return false;

	/* A 5-byte value is padded to 8, which puts the key at data + 8. */
	char *key = node->data + vlen;
	memcpy(node->data, data, (size_t)len);
	memset(node->data + len, 0, vlen - (size_t)len);
	memcpy(key, name, klen);
	memset(&node->avl, 0, sizeof(node->avl));
	node->avl.key = key;

	/* The old entry goes only after the new one is complete. A failed malloc() thus keeps the old
	   value, and data may point into it. */
	kvlist_delete(kv, name);
	/* cannot clash: any entry with this key is gone */
	(void)avl_insert(&kv->avl, &node->avl);
	return true;
}

void kvlist_free(struct kvlist *kv)
{
	struct kvlist_node *node, *tmp;

	avl_remove_all_elements(&kv->avl, node, avl, tmp) free(node);
}
