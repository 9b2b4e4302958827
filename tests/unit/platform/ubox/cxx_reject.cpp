/* Uses of the libubox headers from C++ that the platform's headers reject.
 * cxx_reject.cmake compiles this once per CASE; CASE 0 holds the accepted
 * counterparts, so a failure there means the check itself is broken. */
extern "C" {
#include <libubox/avl-cmp.h>
#include <libubox/blobmsg.h>
#include <libubox/kvlist.h>
#include <libubox/list.h>
#include <libubox/uloop.h>
#include <libubox/utils.h>
}

struct item {
	struct list_head l;
	struct avl_node node;
	int key;
};

#if CASE == 0
/* every member callers may designate, in declaration order */
void on_fd(struct uloop_fd *, unsigned int);
void on_timeout(struct uloop_timeout *);
void on_process(struct uloop_process *, int);
bool check(const struct blob_attr_info *, struct blob_attr *);
struct uloop_fd fd_init = {
        .cb = on_fd, .fd = -1, .eof = false, .error = false, .registered = false, .flags = 0};
struct uloop_timeout timeout_init = {.list = {}, .pending = false, .cb = on_timeout, .time = {}};
struct uloop_process process_init = {.list = {}, .pending = false, .cb = on_process, .pid = 0};
[[maybe_unused]] const struct blobmsg_policy policy_init[] = {
        {.name = "a", .type = BLOBMSG_TYPE_STRING}};
[[maybe_unused]] const struct blob_attr_info info_init[] = {
        {.type = BLOB_ATTR_STRING, .minlen = 0, .maxlen = 0, .validate = check}};
struct blob_buf buf_init = {.head = NULL, .grow = NULL, .buflen = 0, .buf = NULL};
#elif CASE == 1 /* out-of-order designators */
AVL_TREE(tree, avl_strcmp, false, NULL);
#elif CASE == 2
KVLIST(store, kvlist_strlen);
#endif

int use(struct item *it, struct avl_tree *t, struct list_head *h);
int use(struct item *it, struct avl_tree *t, struct list_head *h)
{
	int n = 0;

#if CASE == 0
	struct kvlist kv;
	kvlist_init(&kv, kvlist_strlen);
	avl_init(t, avl_strcmp, false, NULL);
	n += list_next_entry(it, l)->key;                     /* gnu++ only */
	n += avl_find_element(t, &it->key, it, node) ? 1 : 0; /* gnu++ only */
	n += static_cast<int>(cpu_to_be32(1u) & 1u);
	list_for_each_entry_continue(it, h, l) n++;
#elif CASE == 3 /* plain typeof outside the GNU dialect */
	n += list_next_entry(it, l)->key;
#elif CASE == 4
	n += avl_find_element(t, &it->key, it, node) ? 1 : 0;
#elif CASE == 5 /* statement expressions are no constant expressions */
	/* the conversion that swaps on this host (gcc takes one that keeps) */
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	constexpr uint32_t be = cpu_to_le32(1u);
#else
	constexpr uint32_t be = cpu_to_be32(1u);
#endif
	n += static_cast<int>(be & 1u);
#elif CASE == 6 /* refers to a macro the platform never defines */
	list_for_each_entry_continue_reverse(it, h, l) n++;
#endif
	return n;
}
