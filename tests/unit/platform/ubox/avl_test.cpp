#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

extern "C" {
#include <libubox/avl-cmp.h>
#include <libubox/avl.h>
}

namespace
{

struct item {
	avl_node node;
	int key;
	int seq; /* insertion order, to see where duplicates land */
};

int cmp_int(const void *a, const void *b, void *)
{
	int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
	return (x > y) - (x < y);
}

/* height of a subtree; checks links, order and balance on the way */
int check(const avl_tree *t, const avl_node *n, const avl_node *parent, int *nodes)
{
	if (!n)
		return 0;
	(*nodes)++;
	EXPECT_EQ(n->parent, parent);
	if (n->left) {
		EXPECT_LE(t->comp(n->left->key, n->key, t->cmp_ptr), 0);
	}
	if (n->right) {
		EXPECT_GE(t->comp(n->right->key, n->key, t->cmp_ptr), 0);
	}
	int l = check(t, n->left, n, nodes);
	int r = check(t, n->right, n, nodes);
	EXPECT_EQ(n->balance, r - l);
	EXPECT_LE(std::abs(r - l), 1);
	return 1 + std::max(l, r);
}

/* the tree's list order must match the reference, and the tree its list */
void verify(avl_tree *t, std::vector<item *> ref)
{
	std::stable_sort(ref.begin(), ref.end(), [](item *a, item *b) { return a->key < b->key; });
	int nodes = 0;
	check(t, t->root, nullptr, &nodes);
	EXPECT_EQ(static_cast<unsigned>(nodes), t->count);
	ASSERT_EQ(t->count, ref.size());

	std::vector<item *> walk;
	item *it;
	avl_for_each_element(t, it, node) walk.push_back(it);
	EXPECT_EQ(walk, ref);
	std::vector<item *> back;
	avl_for_each_element_reverse(t, it, node) back.push_back(it);
	std::reverse(back.begin(), back.end());
	EXPECT_EQ(back, ref);
}

TEST(Avl, RandomInsertDeleteKeepsTreeAndListConsistent)
{
	for (bool dups : {false, true}) {
		SCOPED_TRACE(dups ? "duplicates" : "unique");
		std::mt19937 rng(dups ? 7 : 3);
		avl_tree t;
		avl_init(&t, cmp_int, dups, nullptr);
		std::vector<item *> live;
		int seq = 0;

		for (int round = 0; round < 3000; round++) {
			if (live.empty() || rng() % 3 != 0) {
				auto *x = new item{};
				x->key = static_cast<int>(rng() % 200);
				x->seq = seq++;
				x->node.key = &x->key;
				bool exists = std::any_of(live.begin(), live.end(), [&](item *y) {
					return y->key == x->key;
				});
				int ret = avl_insert(&t, &x->node);
				if (exists && !dups) {
					EXPECT_EQ(ret, -1);
					delete x;
					continue;
				}
				ASSERT_EQ(ret, 0);
				live.push_back(x);
			} else {
				size_t i = rng() % live.size();
				avl_delete(&t, &live[i]->node);
				delete live[i];
				live.erase(live.begin() + static_cast<long>(i));
			}
			if (round % 100 == 0)
				verify(&t, live);
		}
		verify(&t, live);

		/* lookups: the first of equal keys; nearest neighbours otherwise */
		std::vector<item *> sorted = live;
		std::stable_sort(sorted.begin(), sorted.end(),
		                 [](item *a, item *b) { return a->key < b->key; });
		for (int k = -1; k <= 201; k++) {
			item *e = nullptr;
			item *ge = nullptr;
			item *le = nullptr;
			for (item *x : sorted) {
				if (x->key == k && !e)
					e = x;
				if (x->key >= k && !ge)
					ge = x;
				if (x->key <= k && (!le || le->key != x->key))
					le = x;
			}
			item *p = nullptr;
			EXPECT_EQ(avl_find_element(&t, &k, p, node), e) << k;
			EXPECT_EQ(avl_find_ge_element(&t, &k, p, node), ge) << k;
			EXPECT_EQ(avl_find_le_element(&t, &k, p, node), le) << k;
		}

		item *x, *tmp;
		avl_remove_all_elements(&t, x, node, tmp) delete x;
		EXPECT_TRUE(avl_is_empty(&t));
		EXPECT_EQ(t.root, nullptr);
		/* reusable afterwards */
		item one{};
		one.key = 5;
		one.node.key = &one.key;
		EXPECT_EQ(avl_insert(&t, &one.node), 0);
		EXPECT_TRUE(avl_is_first(&t, &one.node));
		EXPECT_TRUE(avl_is_last(&t, &one.node));
		avl_delete(&t, &one.node);
	}
}

TEST(Avl, SafeIterationMayDeleteCurrent)
{
	avl_tree t;
	avl_init(&t, avl_strcmp, false, nullptr);
	struct named {
		avl_node node;
		const char *name;
	} items[] = {{{}, "c"}, {{}, "a"}, {{}, "d"}, {{}, "b"}};
	for (auto &i : items) {
		i.node.key = i.name;
		ASSERT_EQ(avl_insert(&t, &i.node), 0);
	}
	named *n, *tmp;
	std::string order;
	avl_for_each_element_safe(&t, n, node, tmp)
	{
		order += n->name;
		if (n->name[0] != 'c')
			avl_delete(&t, &n->node);
	}
	EXPECT_EQ(order, "abcd");
	EXPECT_EQ(t.count, 1u);
	EXPECT_STREQ(avl_first_element(&t, n, node)->name, "c");
	/* strcmp's sign only: its magnitude differs between C libraries */
	EXPECT_LT(avl_strcmp("a", "b", nullptr), 0);
	EXPECT_GT(avl_strcmp("b", "a", nullptr), 0);
	EXPECT_EQ(avl_strcmp("a", "a", nullptr), 0);
}

} // namespace
