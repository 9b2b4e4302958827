/*
 * Checks the intrusive doubly linked list macros on nodes that live in a stack array, so nothing
 * is allocated or freed. One long test carries two list heads through a chain of edits, and each
 * expectation depends on the state left by the steps before it. The values helper reads a list in
 * both directions after the edits.
 */
#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <libubox/list.h>
}

namespace
{

struct node {
	int v;
	list_head l;
};

std::vector<int> values(list_head *h)
{
	std::vector<int> out;
	node *n;
	list_for_each_entry(n, h, l) out.push_back(n->v);
	std::vector<int> rev;
	// Inserting at the front undoes the backward order, so both vectors are equal when the links
	// are sound.
	list_for_each_entry_reverse(n, h, l) rev.insert(rev.begin(), n->v);
	EXPECT_EQ(out, rev) << "prev links disagree with next links";
	return out;
}

TEST(List, AddMoveSpliceDelete)
{
	LIST_HEAD(a);
	LIST_HEAD(b);
	node n[6];
	for (int i = 0; i < 6; i++)
		n[i].v = i;

	EXPECT_TRUE(list_empty(&a));
	list_add_tail(&n[1].l, &a);
	list_add_tail(&n[2].l, &a);
	list_add(&n[0].l, &a);
	EXPECT_EQ(values(&a), (std::vector<int>{0, 1, 2}));
	EXPECT_TRUE(list_is_first(&n[0].l, &a));
	EXPECT_TRUE(list_is_last(&n[2].l, &a));
	EXPECT_EQ(list_first_entry(&a, node, l), &n[0]);
	EXPECT_EQ(list_last_entry(&a, node, l), &n[2]);
	node *p = &n[0];
	EXPECT_EQ(list_next_entry(p, l), &n[1]);

	list_add_tail(&n[3].l, &b);
	list_add_tail(&n[4].l, &b);
	list_splice_tail_init(&b, &a);
	EXPECT_TRUE(list_empty(&b));
	EXPECT_EQ(values(&a), (std::vector<int>{0, 1, 2, 3, 4}));

	list_move(&n[4].l, &a);
	// From 0 1 2 3 4, moving 4 to the front gives 4 0 1 2 3, and moving 0 to the tail gives 4 1 2
	// 3 0.
	list_move_tail(&n[0].l, &a);
	EXPECT_EQ(values(&a), (std::vector<int>{4, 1, 2, 3, 0}));

	list_add(&n[5].l, &b);
	list_splice_init(&b, &a);
	EXPECT_EQ(values(&a), (std::vector<int>{5, 4, 1, 2, 3, 0}));

	list_del_init(&n[2].l);
	EXPECT_TRUE(list_empty(&n[2].l)) << "re-initialised";
	list_del(&n[3].l);
	EXPECT_EQ(n[3].l.next, nullptr);
	EXPECT_EQ(values(&a), (std::vector<int>{5, 4, 1, 0}));

	/* the safe walk survives unlinking the current entry */
	node *q, *tmp;
	// tmp already holds the successor when q is unlinked, which matters because list_del clears
	// the links of q.
	list_for_each_entry_safe(q, tmp, &a, l) if (q->v % 2 == 0) list_del(&q->l);
	EXPECT_EQ(values(&a), (std::vector<int>{5, 1}));
	/* continue resumes after the given entry */
	std::vector<int> after;
	q = &n[5];
	list_for_each_entry_continue(q, &a, l) after.push_back(q->v);
	EXPECT_EQ(after, std::vector<int>{1});

	EXPECT_EQ(container_of_safe(static_cast<list_head *>(nullptr), node, l), nullptr);
	EXPECT_EQ(container_of(&n[1].l, node, l), &n[1]);
}

} // namespace
