/*
 * Mirrors the sync daemon's node file in a sorted linked list and tells the owner what changed. A
 * file change reaches update_devlist, which parses the JSON into one static buffer, clears every
 * seen mark, merges each node by ID and finally drops the entries left unmarked. Events go out
 * synchronously in the middle of that pass, so a callback sees a list that is only partly updated.
 * The round-robin cursor lives in the list itself, so both insertion and removal have to keep it
 * off freed entries.
 */
#include "mesh/devlist.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "core/container_of.h"
#include "core/log.h"
#include "sysinfo/devid.h"
#include "sysinfo/status_file.h"
#include "watch/file_watch.h"

const char *g_devlist_dir = "/tmp/sync-server";

namespace
{

/* The sync daemon's file lists a few dozen nodes; anything far larger is not
 * its file and is refused rather than parsed. */
constexpr size_t k_devlist_max_bytes = 1 << 20;

// Each load overwrites this buffer, so names and texts read from it are copied into the DEV and
// never kept as pointers.
struct blob_buf g_devlist_buf;

/* Parses the device file into g_devlist_buf; false with errno set when it is
 * missing, unreadable or no JSON object. */
bool load_devlist_file(const char *path) noexcept
{
	if (status_file_load_json(&g_devlist_buf, path, k_devlist_max_bytes))
		return true;
	// update_devlist logs strerror(errno), and 0 would read as success. A failure without a system
	// error therefore becomes EINVAL.
	if (errno == 0)
		errno = EINVAL;
	return false;
}

DEV *dev_of(struct list_head *node) noexcept
{
	return LV_CONTAINER_OF(node, DEV, list);
}

void copy_text(char *dst, size_t cap, const char *src) noexcept
{
	// Longer text is cut to leave room for the terminator: the 16-byte model field takes at most
	// 15 characters.
	size_t n = strnlen(src, cap - 1);
	memcpy(dst, src, n);
	dst[n] = '\0';
}

/* Finds the entry with this ID or makes one in ID order. Sets *flags to
 * DEV_NEW for a new entry. Null when it cannot be allocated. */
DEV *merge_dev(DEV_LIST *list, const char *id, uint32_t *flags) noexcept
{
	struct list_head *pos;
	list_for_each(pos, &list->devices)
	{
		DEV *dev = dev_of(pos);
		int cmp = strcmp(dev->id, id);
		if (cmp == 0) {
			dev->seen = true;
			*flags = 0;
			return dev;
		}
		// The list is sorted, so the first greater ID proves this one absent. With entries A and
		// C, looking for B stops at C and inserts before it. If the loop runs out, pos is the
		// head, and adding before the head appends.
		if (cmp > 0)
			break;
	}
	// The zeroed memory matters: ip 0 and empty mac and model texts mean "not known yet" to
	// update_dev.
	auto *dev = static_cast<DEV *>(calloc(1, sizeof(DEV)));
	if (!dev) {
		LV_ERR_T("merge_dev", "Failed to allocate DEV: %s", strerror(errno));
		return nullptr;
	}
	LV_DBG("merge_dev", "DEV allocated: %p", static_cast<void *>(dev));
	copy_text(dev->id, sizeof(dev->id), id);
	dev->role = ROLE_UNKNOWN;
	/* before pos: the first greater ID, or the head when there is none */
	list_add_tail(&dev->list, pos);
	// An insertion sends the round robin back to the head, so the next devlist_next starts at the
	// first entry.
	list->cursor = &list->devices;
	*flags = DEV_NEW;
	return dev;
}

/* Takes over the string members of one device's value. */
uint32_t update_dev(DEV *dev, struct blob_attr *value) noexcept
{
	uint32_t flags = 0;
	// A value that is no table changes nothing, but the node still counts as present.
	if (blobmsg_type(value) != BLOBMSG_TYPE_TABLE)
		return flags;
	struct blob_attr *cur;
	size_t rem;
	blobmsg_for_each_attr(cur, value, rem)
	{
		if (blobmsg_type(cur) != BLOBMSG_TYPE_STRING)
			continue;
		const char *name = blobmsg_name(cur);
		const char *text = blobmsg_get_string(cur);
		if (strcmp(name, "mac") == 0) {
			if (!dev->mac[0]) {
				copy_text(dev->mac, sizeof(dev->mac), text);
				flags |= DEV_MAC;
			}
		} else if (strcmp(name, "ip") == 0) {
			struct in_addr addr;
			// inet_aton returns 0 for malformed text, which leaves the stored address alone. Both
			// sides of the comparison are in network byte order.
			if (inet_aton(text, &addr) && addr.s_addr != dev->ip) {
				dev->ip = addr.s_addr;
				flags |= DEV_IP;
			}
		} else if (strcmp(name, "role") == 0) {
			node_role role = node_role_from_text(text);
			if (role != dev->role) {
				dev->role = role;
				flags |= DEV_ROLE;
			}
		} else if (strcmp(name, "device_model") == 0) {
			if (!dev->model[0]) {
				copy_text(dev->model, sizeof(dev->model), text);
				flags |= DEV_MODEL;
			}
		}
	}
	return flags;
}

void release_dev(DEV *dev) noexcept
{
	// The entry is unlinked before it is freed, so loops that call this need list_for_each_safe,
	// which fetches the next node beforehand.
	list_del(&dev->list);
	free(dev);
}

int devlist_file_changed(const char *dir, const char *name, uint32_t mask, void *priv) noexcept
{
	(void)dir;
	(void)name;
	(void)mask;
	update_devlist(static_cast<DEV_LIST *>(priv));
	return 0;
}

bool is_entry(const DEV_LIST *list, const struct list_head *pos) noexcept
{
	// The head is a bare list_head inside DEV_LIST, so dev_of on it would yield a bogus DEV. It
	// has to be ruled out before any conversion.
	return pos != &list->devices;
}

bool matches(const DEV_LIST *list, struct list_head *pos, node_role role,
             bool include_self) noexcept
{
	if (!is_entry(list, pos))
		return false;
	const DEV *dev = dev_of(pos);
	return dev->role == role && (include_self || !dev_is_self(dev));
}

} // namespace

bool update_devlist(DEV_LIST *list)
{
	// The 2 covers the slash and the terminating null.
	char path[FILE_WATCH_DIR_MAX + FILE_WATCH_NAME_MAX + 2];
	snprintf(path, sizeof(path), "%s/%s", g_devlist_dir, DEVLIST_FILE);
	if (!load_devlist_file(path)) {
		LV_ERR_T("update_devlist", "Failed to parse %s: %s", path, strerror(errno));
		return false;
	}
	struct list_head *pos;
	list_for_each(pos, &list->devices) dev_of(pos)->seen = false;

	struct blob_attr *cur;
	size_t rem;
	blob_for_each_attr(cur, g_devlist_buf.head, rem)
	{
		const char *id = blobmsg_name(cur);
		// DEV.id holds exactly 40 characters plus the terminator; a longer ID would be cut and
		// never match itself on the next reading.
		if (strlen(id) != DEV_ID_LEN) {
			LV_WARN("Invalid device ID: %s", lv_log_escape(id).text);
			continue;
		}
		uint32_t flags = 0;
		DEV *dev = merge_dev(list, id, &flags);
		if (!dev)
			continue;
		flags |= update_dev(dev, cur);
		// merge_dev marks only entries it found. Without this line a new entry would still be
		// unseen and the sweep below would remove it at once.
		dev->seen = true;
		LV_DBG("update_dev", "Device %s updated: %02x", lv_log_escape(dev->id).text, flags);
		// One event carries all changes of a node: a new one with an address and a recognised role
		// gives 0x01 | 0x04 | 0x02 = 0x07. An unchanged node has flags 0 and raises none.
		if (flags && list->on_change) {
			dev_event event = {flags, dev};
			list->on_change(&event, list->owner);
		}
	}

	struct list_head *next;
	list_for_each_safe(pos, next, &list->devices)
	{
		DEV *dev = dev_of(pos);
		if (dev->seen)
			continue;
		LV_DBG("update_devlist", "Device %s removed", lv_log_escape(dev->id).text);
		if (list->on_change) {
			dev_event event = {DEV_REMOVED, dev};
			list->on_change(&event, list->owner);
		}
		// Checked after the callback, because a devlist_next call in there could move the cursor
		// onto this entry, which is about to be freed.
		if (list->cursor == pos)
			list->cursor = pos->next;
		release_dev(dev);
	}
	return true;
}

bool dev_is_self(const DEV *dev)
{
	const char *self = util_get_devid();
	return self && strncmp(self, dev->id, DEV_ID_LEN) == 0;
}

LV_EXPORT DEV_LIST *devlist_alloc(dev_change_cb on_change, void *owner)
{
	auto *list = static_cast<DEV_LIST *>(calloc(1, sizeof(DEV_LIST)));
	if (!list) {
		LV_ERR_T("devlist_alloc", "calloc: %s", strerror(errno));
		return nullptr;
	}
	INIT_LIST_HEAD(&list->devices);
	list->cursor = &list->devices;
	// Watching starts before the first reading, so a change between the two is not missed.
	list->watch = file_watch_add(g_devlist_dir, DEVLIST_FILE, devlist_file_changed, list, true);
	if (!list->watch) {
		LV_ERR("Failed to watch %s/%s", g_devlist_dir, DEVLIST_FILE);
		free(list);
		return nullptr;
	}
	/* the first reading is the starting point, not a change */
	update_devlist(list);
	// on_change was null from calloc until here, which is what kept the first reading silent. If
	// that reading failed, the list is simply empty until the file changes.
	list->on_change = on_change;
	list->owner = owner;
	LV_DBG("devlist_alloc", "DEV_LIST allocated: %p", static_cast<void *>(list));
	return list;
}

LV_EXPORT void devlist_free(DEV_LIST *list)
{
	if (!list)
		return;
	// The watch goes first, since its callback holds the list pointer.
	file_watch_del(g_devlist_dir, DEVLIST_FILE, list->watch);
	struct list_head *pos, *next;
	list_for_each_safe(pos, next, &list->devices) release_dev(dev_of(pos));
	LV_DBG("devlist_free", "DEV_LIST freed: %p", static_cast<void *>(list));
	free(list);
}

LV_EXPORT DEV *devlist_next(DEV_LIST *list, node_role role, bool include_self)
{
	// The search makes at most one full circle and tests the starting entry last, so a sole match
	// is returned again on every call. With A and B matching and the cursor on B, it passes the
	// head and returns A. In an empty list the head points to itself, and the result is null.
	struct list_head *start = list->cursor;
	for (;;) {
		list->cursor = list->cursor->next;
		if (list->cursor == start)
			return matches(list, start, role, include_self) ? dev_of(start) : nullptr;
		if (matches(list, list->cursor, role, include_self))
			return dev_of(list->cursor);
	}
}

LV_EXPORT int devlist_count(DEV_LIST *list, node_role role)
{
	int n = 0;
	struct list_head *pos;
	list_for_each(pos, &list->devices)
	{
		if (role == ROLE_UNKNOWN || dev_of(pos)->role == role)
			n++;
	}
	return n;
}

LV_EXPORT struct list_head *devlist_all(DEV_LIST *list)
{
	return &list->devices;
}

LV_EXPORT void devlist_dump(DEV_LIST *list, struct blob_buf *buf)
{
	struct list_head *pos;
	list_for_each(pos, &list->devices)
	{
		const DEV *dev = dev_of(pos);
		void *table = blobmsg_open_table(buf, dev->id);
		blobmsg_add_string(buf, "role", node_role_name(dev->role));
		char ip[INET_ADDRSTRLEN];
		struct in_addr addr = {dev->ip};
		// An address that is not known yet is printed as all zeros.
		inet_ntop(AF_INET, &addr, ip, sizeof(ip));
		blobmsg_add_string(buf, "ip", ip);
		blobmsg_add_string(buf, "model", dev->model);
		blobmsg_add_u8(buf, "self", dev_is_self(dev));
		blobmsg_close_table(buf, table);
	}
}
