/* AVL tree with a key-ordered node list; duplicates sit after their equals. */
#include <libubox/avl.h>

void avl_init(struct avl_tree *tree, avl_tree_comp comp, bool allow_dups, void *ptr)
{
	INIT_LIST_HEAD(&tree->list_head);
	tree->root = NULL;
	tree->count = 0;
	tree->comp = comp;
	tree->allow_dups = allow_dups;
	tree->cmp_ptr = ptr;
}

static struct avl_node *list_to_node(struct list_head *l)
{
	return container_of(l, struct avl_node, list);
}

/* first node in key order with the lookup's relation to key, or NULL */
static struct avl_node *avl_lookup(const struct avl_tree *tree, const void *key,
                                   enum avl_find_mode mode)
{
	struct avl_node *node = tree->root;
	struct avl_node *best = NULL;
	bool best_equal = false;

	while (node) {
		int diff = tree->comp(key, node->key, tree->cmp_ptr);

		if (diff == 0) {
			/* keep descending left so that the first of equal keys wins */
			best = node;
			best_equal = true;
			node = node->left;
		} else if (diff < 0) {
			if (mode == AVL_FIND_GREATEREQUAL && !best_equal)
				best = node;
			node = node->left;
		} else {
			if (mode == AVL_FIND_LESSEQUAL && !best_equal)
				best = node;
			node = node->right;
		}
	}
	if (mode == AVL_FIND_EQUAL && !best_equal)
		return NULL;
	/* the descent ends on the last of a run of duplicates: step back to its first */
	if (best && !best_equal) {
		while (best->list.prev != &tree->list_head) {
			struct avl_node *prev = list_to_node(best->list.prev);

			if (tree->comp(prev->key, best->key, tree->cmp_ptr) != 0)
				break;
			best = prev;
		}
	}
	return best;
}

struct avl_node *avl_find(const struct avl_tree *tree, const void *key)
{
	return avl_lookup(tree, key, AVL_FIND_EQUAL);
}

struct avl_node *avl_find_greaterequal(const struct avl_tree *tree, const void *key)
{
	return avl_lookup(tree, key, AVL_FIND_GREATEREQUAL);
}

struct avl_node *avl_find_lessequal(const struct avl_tree *tree, const void *key)
{
	return avl_lookup(tree, key, AVL_FIND_LESSEQUAL);
}

static void replace_child(struct avl_tree *tree, struct avl_node *parent, struct avl_node *old,
                          struct avl_node *repl)
{
	if (!parent)
		tree->root = repl;
	else if (parent->left == old)
		parent->left = repl;
	else
		parent->right = repl;
}

/* rotations keep parent links right; balances are fixed by the callers */
static struct avl_node *rotate_left(struct avl_tree *tree, struct avl_node *x)
{
	struct avl_node *y = x->right;

	x->right = y->left;
	if (y->left)
		y->left->parent = x;
	y->parent = x->parent;
	replace_child(tree, x->parent, x, y);
	y->left = x;
	x->parent = y;
	return y;
}

static struct avl_node *rotate_right(struct avl_tree *tree, struct avl_node *x)
{
	struct avl_node *y = x->left;

	x->left = y->right;
	if (y->right)
		y->right->parent = x;
	y->parent = x->parent;
	replace_child(tree, x->parent, x, y);
	y->right = x;
	x->parent = y;
	return y;
}

/*
 * Restores balance at n whose balance (right height - left height) has
 * reached +2 or -2. Returns the new subtree root and whether the subtree
 * height shrank compared to before the imbalance appeared.
 */
static struct avl_node *rebalance(struct avl_tree *tree, struct avl_node *n, bool *shrunk)
{
	if (n->balance > 1) {
		struct avl_node *r = n->right;

		if (r->balance >= 0) {
			rotate_left(tree, n);
			if (r->balance == 0) {
				n->balance = 1;
				r->balance = -1;
				*shrunk = false;
			} else {
				n->balance = 0;
				r->balance = 0;
				*shrunk = true;
			}
			return r;
		}
		struct avl_node *rl = r->left;
		rotate_right(tree, r);
		rotate_left(tree, n);
		n->balance = (signed char)(rl->balance > 0 ? -1 : 0);
		r->balance = (signed char)(rl->balance < 0 ? 1 : 0);
		rl->balance = 0;
		*shrunk = true;
		return rl;
	}

	struct avl_node *l = n->left;

	if (l->balance <= 0) {
		rotate_right(tree, n);
		if (l->balance == 0) {
			n->balance = -1;
			l->balance = 1;
			*shrunk = false;
		} else {
			n->balance = 0;
			l->balance = 0;
			*shrunk = true;
		}
		return l;
	}
	struct avl_node *lr = l->right;
	rotate_left(tree, l);
	rotate_right(tree, n);
	n->balance = (signed char)(lr->balance < 0 ? 1 : 0);
	l->balance = (signed char)(lr->balance > 0 ? -1 : 0);
	lr->balance = 0;
	*shrunk = true;
	return lr;
}

int avl_insert(struct avl_tree *tree, struct avl_node *node)
{
	struct avl_node *parent = NULL;
	struct avl_node *cur = tree->root;
	struct avl_node *pred = NULL; /* last node ordered before the new one */
	bool dup = false;
	int diff = 0;

	while (cur) {
		parent = cur;
		diff = tree->comp(node->key, cur->key, tree->cmp_ptr);
		if (diff == 0) {
			if (!tree->allow_dups)
				return -1;
			dup = true;
			diff = 1; /* equal keys go after the existing ones */
		}
		if (diff < 0) {
			cur = cur->left;
		} else {
			pred = cur;
			cur = cur->right;
		}
	}

	node->parent = parent;
	node->left = NULL;
	node->right = NULL;
	node->balance = 0;
	node->leader = !dup;

	if (pred)
		_list_add(&node->list, &pred->list, pred->list.next);
	else
		list_add(&node->list, &tree->list_head);
	tree->count++;

	if (!parent) {
		tree->root = node;
		return 0;
	}
	if (diff < 0)
		parent->left = node;
	else
		parent->right = node;

	/* walk up while the subtree grew */
	struct avl_node *child = node;
	for (struct avl_node *p = parent; p; child = p, p = p->parent) {
		p->balance = (signed char)(p->balance + (p->left == child ? -1 : 1));
		if (p->balance == 0)
			break;
		if (p->balance == 1 || p->balance == -1)
			continue;
		bool shrunk;
		rebalance(tree, p, &shrunk);
		break;
	}
	return 0;
}

void avl_delete(struct avl_tree *tree, struct avl_node *node)
{
	/* the next node with the same key takes over leadership */
	if (node->leader && !list_is_last(&node->list, &tree->list_head)) {
		struct avl_node *next = list_to_node(node->list.next);

		if (!next->leader && tree->comp(next->key, node->key, tree->cmp_ptr) == 0)
			next->leader = true;
	}

	/* a node with two children swaps places with its in-order successor */
	if (node->left && node->right) {
		struct avl_node *s = node->right;

		while (s->left)
			s = s->left;

		struct avl_node *sp = s->parent;
		struct avl_node *sr = s->right;
		signed char sb = s->balance;

		replace_child(tree, node->parent, node, s);
		s->parent = node->parent;
		s->left = node->left;
		s->left->parent = s;
		s->balance = node->balance;
		if (sp == node) {
			s->right = node;
			node->parent = s;
		} else {
			s->right = node->right;
			s->right->parent = s;
			sp->left = node;
			node->parent = sp;
		}
		node->left = NULL;
		node->right = sr;
		if (sr)
			sr->parent = node;
		node->balance = sb;
	}

	/* node now has at most one child */
	struct avl_node *child = node->left ? node->left : node->right;
	struct avl_node *parent = node->parent;
	bool from_left = parent && parent->left == node;

	if (child)
		child->parent = parent;
	replace_child(tree, parent, node, child);

	/* walk up while the subtree shrank */
	for (struct avl_node *p = parent; p;) {
		struct avl_node *up = p->parent;
		bool next_from_left = up && up->left == p;

		p->balance = (signed char)(p->balance + (from_left ? 1 : -1));
		if (p->balance == 1 || p->balance == -1)
			break;
		if (p->balance != 0) {
			bool shrunk;

			rebalance(tree, p, &shrunk);
			if (!shrunk)
				break;
		}
		p = up;
		from_left = next_from_left;
	}

	list_del(&node->list);
	tree->count--;
}
