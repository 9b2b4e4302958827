#pragma once

#include <cstdint>
#include <type_traits>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/list.h>
}

#include "core/export.h"
#include "sysinfo/work_mode.h"

/* The in-memory copy of the sync daemon's list of mesh nodes
 * (/tmp/sync-server/mesh_dev_list): one DEV per node, kept in ascending order
 * of device ID, followed through the file watch. The owner hears of every
 * entry that was added, changed or removed.
 *
 * Only the event-loop thread touches it. */

enum : int {
	DEV_ID_LEN = 40,
	DEV_MODEL_LEN = 15,
	DEV_MAC_LEN = 17,
};

/* dev_event.flags */
enum : uint32_t {
	DEV_NEW = 0x01,
	DEV_ROLE = 0x02,
	DEV_IP = 0x04,
	DEV_MAC = 0x08,
	DEV_MODEL = 0x10,
	DEV_REMOVED = 0x20, /* always alone */
};

struct DEV {
	struct list_head list;
	bool seen; /* present in the latest reading */
	char id[DEV_ID_LEN + 1];
	uint32_t ip; /* network byte order; 0 until known */
	node_role role;
	char model[DEV_MODEL_LEN + 1]; /* kept once stored */
	char mac[DEV_MAC_LEN + 1];     /* kept once stored */
};

/* Handed to on_change; valid during the call only. A DEV_REMOVED entry is
 * released right after the call. */
struct dev_event {
	uint32_t flags;
	struct DEV *dev;
};

/* The owner's change callback; its result is ignored. It must not free the
 * list. */
typedef int (*dev_change_cb)(struct dev_event *event, void *owner);

struct DEV_LIST {
	struct list_head devices;
	struct list_head *cursor; /* where devlist_next goes on; &devices for none */
	dev_change_cb on_change;
	void *watch;
	void *owner;
};

static_assert(std::is_standard_layout_v<DEV>);
static_assert(std::is_standard_layout_v<DEV_LIST>);

/* Watches the file and reads it once; the entries of that first reading raise
 * no events. Null (logged) when the list or its watch cannot be made, for
 * example while the directory does not exist yet. */
LV_EXPORT struct DEV_LIST *devlist_alloc(dev_change_cb on_change, void *owner);
/* Releases the list, its entries and its watch, without events. Null is
 * accepted. */
LV_EXPORT void devlist_free(struct DEV_LIST *list);
/* The next entry of exactly that role after the last one returned, round
 * robin; this node is skipped unless include_self. Null when none matches. */
LV_EXPORT struct DEV *devlist_next(struct DEV_LIST *list, node_role role, bool include_self);
/* Entries of exactly that role; ROLE_UNKNOWN counts them all. */
LV_EXPORT int devlist_count(struct DEV_LIST *list, node_role role);
/* The entries themselves, in list order. */
LV_EXPORT struct list_head *devlist_all(struct DEV_LIST *list);
/* One table per entry, named by its ID, into the table open in buf. */
LV_EXPORT void devlist_dump(struct DEV_LIST *list, struct blob_buf *buf);

/* Internals, for the tests. */

/* Directory of the device file; tests point it elsewhere. */
extern const char *g_devlist_dir;
inline constexpr const char *DEVLIST_FILE = "mesh_dev_list";

/* Reads the file, merges it into the list and reports each change; false
 * (logged, nothing changed) when the file cannot be read as a JSON object. */
bool update_devlist(struct DEV_LIST *list);
/* True when this node's device ID is known and equals the entry's ID. */
bool dev_is_self(const struct DEV *dev);
