/* Key comparators for avl trees. */
#include <string.h>

#include <libubox/avl-cmp.h>
#include <libubox/blob.h>

int avl_strcmp(const void *k1, const void *k2, void *ptr)
{
	(void)ptr;
	return strcmp((const char *)k1, (const char *)k2);
}

int avl_blobcmp(const void *k1, const void *k2, void *ptr)
{
	const struct blob_attr *a = (const struct blob_attr *)k1;
	const struct blob_attr *b = (const struct blob_attr *)k2;
	size_t la = blob_raw_len(a);
	size_t lb = blob_raw_len(b);

	(void)ptr;
	return memcmp(a, b, la < lb ? la : lb);
}
