/* Ready-made key comparators for avl trees. */
#ifndef __LIBUBOX_AVL_CMP_H
#define __LIBUBOX_AVL_CMP_H


/* strcmp on the two keys; ptr is ignored */
int avl_strcmp(const void *k1, const void *k2, void *ptr);
/* byte-wise comparison of two blob attributes over the shorter raw length */
int avl_blobcmp(const void *k1, const void *k2, void *ptr);


#endif
