/* Balanced binary trees whose nodes are also kept on a list in key order. */
#ifndef _LIBUBOX_AVL_H
#define _LIBUBOX_AVL_H

#include <stddef.h>
#include <stdbool.h>

#include "list.h"


/* strcmp-like: negative, 0 or positive; ptr is the tree's cmp_ptr */
typedef int (*avl_tree_comp)(const void *k1, const void *k2, void *ptr);

struct avl_node {
	/* position in the tree's key-ordered list; must stay first */
	struct list_head list;
	struct avl_node *parent;
	struct avl_node *left;
	struct avl_node *right;
	/* set by the caller before avl_insert */
	const void *key;
	signed char balance;
	/* false for a duplicate that is not the first node with its key */
	bool leader;
};

struct avl_tree {
	struct list_head list_head;
	struct avl_node *root;
	unsigned int count;
	bool allow_dups;
	avl_tree_comp comp;
	void *cmp_ptr;
};

enum avl_find_mode {
	AVL_FIND_EQUAL,
	AVL_FIND_LESSEQUAL,
	AVL_FIND_GREATEREQUAL,
};

/* .comp before .allow_dups on purpose: the platform's initialiser has them in
 * this order, so C++ rejects it there; C++ code must call avl_init instead. */
#define AVL_TREE_INIT(_name, _comp, _allow_dups, _cmp_ptr)                              \
	{                                                                               \
		.list_head = LIST_HEAD_INIT(_name.list_head), .root = NULL, .count = 0, \
		.comp = _comp, .allow_dups = _allow_dups, .cmp_ptr = _cmp_ptr           \
	}

#define AVL_TREE(_name, _comp, _allow_dups, _cmp_ptr) \
	struct avl_tree _name = AVL_TREE_INIT(_name, _comp, _allow_dups, _cmp_ptr)

void avl_init(struct avl_tree *tree, avl_tree_comp comp, bool allow_dups, void *ptr);
struct avl_node *avl_find(const struct avl_tree *tree, const void *key);
struct avl_node *avl_find_greaterequal(const struct avl_tree *tree, const void *key);
struct avl_node *avl_find_lessequal(const struct avl_tree *tree, const void *key);
int avl_insert(struct avl_tree *tree, struct avl_node *node);
void avl_delete(struct avl_tree *tree, struct avl_node *node);

static inline bool avl_is_first(const struct avl_tree *tree, const struct avl_node *node)
{
	return tree->list_head.next == &node->list;
}

static inline bool avl_is_last(const struct avl_tree *tree, const struct avl_node *node)
{
	return tree->list_head.prev == &node->list;
}

static inline bool avl_is_empty(const struct avl_tree *tree)
{
	return tree->count == 0;
}

/* lookups returning the enclosing element or NULL; element only lends its
 * type. Plain typeof as in the platform's header, which strict C++ rejects. */
#define __avl_find_element(find, tree, key, element, node_member)                  \
	({                                                                         \
		struct avl_node *__avl_fe = find(tree, key);                       \
		__avl_fe ? container_of(__avl_fe, typeof(*(element)), node_member) \
		         : (typeof(element))NULL;                                  \
	})

#define avl_find_element(tree, key, element, node_member) \
	__avl_find_element(avl_find, tree, key, element, node_member)
#define avl_find_le_element(tree, key, element, node_member) \
	__avl_find_element(avl_find_lessequal, tree, key, element, node_member)
#define avl_find_ge_element(tree, key, element, node_member) \
	__avl_find_element(avl_find_greaterequal, tree, key, element, node_member)

/* neighbours; undefined on an empty tree or past the ends */
#define avl_first_element(tree, element, node_member) \
	container_of((tree)->list_head.next, __typeof__(*(element)), node_member.list)
#define avl_last_element(tree, element, node_member) \
	container_of((tree)->list_head.prev, __typeof__(*(element)), node_member.list)
#define avl_next_element(element, node_member) \
	container_of((&(element)->node_member.list)->next, __typeof__(*(element)), node_member.list)
#define avl_prev_element(element, node_member) \
	container_of((&(element)->node_member.list)->prev, __typeof__(*(element)), node_member.list)

/* iterate from first to last (inclusive); do not delete inside */
#define avl_for_element_range(first, last, element, node_member)                             \
	for (element = (first); element->node_member.list.prev != &(last)->node_member.list; \
	     element = avl_next_element(element, node_member))

#define avl_for_element_range_reverse(first, last, element, node_member)                     \
	for (element = (last); element->node_member.list.next != &(first)->node_member.list; \
	     element = avl_prev_element(element, node_member))

#define avl_for_each_element(tree, element, node_member)              \
	for (element = avl_first_element(tree, element, node_member); \
	     &element->node_member.list != &(tree)->list_head;        \
	     element = avl_next_element(element, node_member))

#define avl_for_each_element_reverse(tree, element, node_member)     \
	for (element = avl_last_element(tree, element, node_member); \
	     &element->node_member.list != &(tree)->list_head;       \
	     element = avl_prev_element(element, node_member))

#define avl_for_element_to_last(tree, first, element, node_member)                \
	for (element = (first); &element->node_member.list != &(tree)->list_head; \
	     element = avl_next_element(element, node_member))

#define avl_for_first_to_element(tree, last, element, node_member)                          \
	avl_for_element_range(avl_first_element(tree, element, node_member), last, element, \
	                      node_member)

/* the current element may be deleted (and freed) inside */
#define avl_for_each_element_safe(tree, element, node_member, ptr)    \
	for (element = avl_first_element(tree, element, node_member), \
	    ptr = avl_next_element(element, node_member);             \
	     &element->node_member.list != &(tree)->list_head;        \
	     element = ptr, ptr = avl_next_element(ptr, node_member))

#define avl_for_each_element_reverse_safe(tree, element, node_member, ptr) \
	for (element = avl_last_element(tree, element, node_member),       \
	    ptr = avl_prev_element(element, node_member);                  \
	     &element->node_member.list != &(tree)->list_head;             \
	     element = ptr, ptr = avl_prev_element(ptr, node_member))

/*
 * Empties the tree while visiting every element once: the body frees the
 * element and must neither call avl_delete nor break. The tree is reset
 * up front, so it is reusable afterwards; the old node list still ends at
 * the (unmoved) list head, which stops the walk.
 */
#define avl_remove_all_elements(tree, element, node_member, ptr)                              \
	for (element = avl_first_element(tree, element, node_member),                         \
	    ptr = avl_next_element(element, node_member), INIT_LIST_HEAD(&(tree)->list_head), \
	    (tree)->root = NULL, (tree)->count = 0;                                           \
	     &element->node_member.list != &(tree)->list_head;                                \
	     element = ptr, ptr = avl_next_element(ptr, node_member))


#endif /* _LIBUBOX_AVL_H */
