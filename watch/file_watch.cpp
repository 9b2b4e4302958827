#include "watch/file_watch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libubox/kvlist.h>
#include <libubox/list.h>
#include <libubox/md5.h>
#include <libubox/uloop.h>
}

#include "core/container_of.h"
#include "core/log.h"
#include "sysinfo/status_file.h"

/* The record names _WATCH, _FILE and _WATCH_CB are the daemon's established
 * names for this bookkeeping; they stay inside this file's unnamed namespace. */
namespace
{

// Without IN_MODIFY a writer is heard when it closes the file, not at each write; IN_MOVED_TO
// catches files replaced by a rename.
constexpr uint32_t k_watch_mask =
        IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_EXCL_UNLINK;
static_assert(k_watch_mask == 0x040003C8);

constexpr int INEVENT_SIZE = sizeof(struct inotify_event);
static_assert(INEVENT_SIZE == 16);
/* one event header and a name of up to 64 characters with its NUL */
constexpr size_t k_read_buf_size = INEVENT_SIZE + FILE_WATCH_NAME_MAX + 1;
static_assert(k_read_buf_size == 81);

struct _WATCH_CB {
	struct list_head list;
	file_watch_cb cb;
	void *priv;
	bool check_md5;
};

struct _FILE {
	struct list_head callbacks; /* newest first */
	// True while at least one registration in the list asks for the digest check; md5 is compared
	// only then.
	bool check_md5;
	uint8_t md5[16];
};

struct _WATCH {
	// Kernel descriptor; not unique, two entries for one directory carry the same value.
	int wd;
	// Number of entries in files; at 0 file_watch_del frees the _WATCH.
	int nfiles;
	struct kvlist files; /* name -> _FILE * */
	char dir[FILE_WATCH_DIR_MAX + 1];
};

// The cookie given to callers is the _WATCH_CB address, and watch_cb_del compares it with list
// node addresses. The two are equal only while list is the first member.
static_assert(std::is_standard_layout_v<_WATCH_CB> && offsetof(_WATCH_CB, list) == 0);

struct file_watch_state {
	int fd = -1;
	struct uloop_fd ufd = {};
	bool table_ready = false;
	struct kvlist watches = {}; /* dir -> _WATCH * */
	alignas(struct inotify_event) char buf[k_read_buf_size]{};
};

file_watch_state g_fw;

// Tells kvlist how many bytes a value has. The tables store bare pointers, so deleting an entry
// frees the table's node but not the object it points to.
int pointer_len(struct kvlist *, const void *) noexcept
{
	return sizeof(void *);
}

/* The table is usable even before file_watch_init, so that an early add or
 * del fails cleanly instead of touching an unset tree. */
struct kvlist *watches() noexcept
{
	if (!g_fw.table_ready) {
		kvlist_init(&g_fw.watches, pointer_len);
		g_fw.table_ready = true;
	}
	return &g_fw.watches;
}

template <typename T>
T *kv_ptr(struct kvlist *kv, const char *key) noexcept
{
	// kvlist_get returns the address of the stored value, itself a pointer, hence the extra
	// dereference.
	void *slot = kvlist_get(kv, key);
	return slot ? *static_cast<T **>(slot) : nullptr;
}

int validate_dir(const char *dir) noexcept
{
	struct stat st = {};
	if (stat(dir, &st) != 0) {
		// Saved first, because the calls made for logging may overwrite errno.
		int err = errno;
		LV_ERR_T("validate_dir", "stat(%s): %s", dir, strerror(err));
		return -1;
	}
	if (!(st.st_mode & S_IRUSR)) {
		LV_ERR("%s: not readable", dir);
		return -1;
	}
	if (!S_ISDIR(st.st_mode)) {
		LV_ERR("%s: not a directory", dir);
		return -1;
	}
	return 0;
}

/* More than one key may name the same directory ("/tmp" and "/tmp/"); the
 * kernel then gave them one descriptor, which must outlive each of them. */
bool wd_shared(const _WATCH *self) noexcept
{
	const char *key;
	void *v;
	kvlist_for_each(watches(), key, v)
	{
		const _WATCH *w = *static_cast<_WATCH **>(v);
		if (w != self && w->wd == self->wd)
			return true;
	}
	(void)key;
	return false;
}

// Does not touch the table that points to f; the caller has to drop that entry too.
void file_free(_FILE *f) noexcept
{
	struct list_head *p = f->callbacks.next;
	while (p != &f->callbacks) {
		// The node lies inside the object about to be deleted, so its successor is read
		// beforehand.
		struct list_head *next = p->next;
		delete LV_CONTAINER_OF(p, _WATCH_CB, list);
		p = next;
	}
	delete f;
}

/* Unhooks the _WATCH from the table and the kernel and frees it. */
void watch_free(_WATCH *w) noexcept
{
	if (!wd_shared(w))
		inotify_rm_watch(g_fw.fd, w->wd);
	// The key is read from w itself, so the entry has to go before w is deleted.
	kvlist_delete(watches(), w->dir);
	const char *name;
	void *v;
	// Only the _FILE objects are freed in this loop; the table nodes it walks stay intact until
	// kvlist_free.
	kvlist_for_each(&w->files, name, v)
	{
		file_free(*static_cast<_FILE **>(v));
	}
	(void)name;
	kvlist_free(&w->files);
	LV_DBG("watch_free", "_WATCH freed: %s", w->dir);
	delete w;
}

_WATCH *watch_alloc(const char *dir) noexcept
{
	// For a directory already watched the kernel returns the existing descriptor and replaces its
	// mask; as the mask is the same in each call, the earlier entry loses no events. Before
	// file_watch_init the descriptor is -1 and the call fails here.
	int wd = inotify_add_watch(g_fw.fd, dir, k_watch_mask);
	if (wd < 0) {
		int err = errno;
		LV_ERR_T("file_watch_add", "inotify_add_watch(%s, ...): %s", dir, strerror(err));
		return nullptr;
	}
	auto *w = new (std::nothrow) _WATCH{};
	if (!w || !kvlist_set(watches(), dir, &w)) {
		LV_ERR_T("watch_alloc", "calloc: %s", strerror(ENOMEM));
		delete w;
		/* the descriptor may already serve another key of this directory */
		_WATCH probe{};
		// The probe is not in the table, so wd_shared counts every entry that holds this
		// descriptor.
		probe.wd = wd;
		if (!wd_shared(&probe))
			inotify_rm_watch(g_fw.fd, wd);
		return nullptr;
	}
	w->wd = wd;
	w->nfiles = 0;
	kvlist_init(&w->files, pointer_len);
	// Never truncated, as file_watch_add has checked the length; the copy must equal the table
	// key, because watch_free deletes by it.
	snprintf(w->dir, sizeof(w->dir), "%s", dir);
	LV_DBG("watch_alloc", "A new _WATCH allocated: %s", w->dir);
	return w;
}

_FILE *watch_add(_WATCH *w, const char *name) noexcept
{
	auto *f = new (std::nothrow) _FILE{};
	if (!f || !kvlist_set(&w->files, name, &f)) {
		LV_ERR_T("watch_add", "Failed to allocate _FILE: %s", strerror(ENOMEM));
		delete f;
		return nullptr;
	}
	INIT_LIST_HEAD(&f->callbacks);
	w->nfiles++;
	return f;
}

// Leaves w in place even when nfiles drops to 0; freeing it is up to the caller.
void watch_file_remove(_WATCH *w, const char *name, _FILE *f) noexcept
{
	kvlist_delete(&w->files, name);
	file_free(f);
	w->nfiles--;
}

_WATCH_CB *watch_cb_add(_FILE *f, file_watch_cb cb, void *priv, bool check_md5) noexcept
{
	auto *wcb = new (std::nothrow) _WATCH_CB{};
	if (!wcb) {
		LV_ERR_T("watch_cb_add", "calloc: %s", strerror(ENOMEM));
		return nullptr;
	}
	wcb->cb = cb;
	wcb->priv = priv;
	wcb->check_md5 = check_md5;
	// Inserts at the head. A registration added from a callback for the same file therefore sits
	// behind the running walk and does not hear the current event.
	list_add(&wcb->list, &f->callbacks);
	return wcb;
}

void watch_cb_del(_WATCH *w, const char *name, _FILE *f, void *cookie) noexcept
{
	struct list_head *p;
	// The cookie is only compared, not dereferenced, until it is found in the list, so an unknown
	// one is harmless here.
	for (p = f->callbacks.next; p != &f->callbacks; p = p->next)
		if (p == cookie)
			break;
	if (p == &f->callbacks) {
		LV_DBG("watch_cb_del", "Tried to delete unwatched callback: %p", cookie);
		return;
	}
	_WATCH_CB *wcb = LV_CONTAINER_OF(p, _WATCH_CB, list);
	bool had_md5 = wcb->check_md5;
	list_del(&wcb->list);
	delete wcb;
	LV_DBG("watch_cb_del", "_WATCH_CB deleted: %p", cookie);
	// f is freed in this branch, so nothing below may run after it.
	if (list_empty(&f->callbacks)) {
		watch_file_remove(w, name, f);
		return;
	}
	// When the last digest registration leaves, the flag drops to false: later events skip the
	// hashing, and the next file_watch_add with check_md5 takes a fresh starting digest.
	if (had_md5) {
		bool any = false;
		for (p = f->callbacks.next; p != &f->callbacks; p = p->next)
			any = any || LV_CONTAINER_OF(p, _WATCH_CB, list)->check_md5;
		f->check_md5 = any;
	}
}

void log_md5(const uint8_t md5[16]) noexcept
{
	if (g_log_level < LV_LOG_DBG)
		return;
	// Each byte takes three characters, a space and two digits, and the next one overwrites the
	// NUL. The last starts at 45 and ends with its NUL at 48, filling all 49.
	char hex[16 * 3 + 1];
	for (int i = 0; i < 16; i++)
		snprintf(hex + 3 * i, sizeof(hex) - static_cast<size_t>(3 * i), " %02x", md5[i]);
	LV_DBG("md5sum", "%s", hex);
}

bool content_changed(const _WATCH *w, const char *name, _FILE *f) noexcept
{
	if (!f->check_md5)
		return true;
	// Stays zeroed when the file cannot be opened. A deleted file thus differs from its last
	// digest and counts as changed once; a further event while it is still missing compares equal
	// and does not.
	uint8_t md5[16] = {};
	(void)file_md5sum(md5, w->dir, name);
	if (md5sum_equal(md5, f->md5))
		return false;
	memcpy(f->md5, md5, sizeof(md5));
	return true;
}

void dispatch_event(const struct inotify_event &ev, const char *name) noexcept
{
	_WATCH *w = nullptr;
	_FILE *f = nullptr;
	const char *key;
	void *v;
	kvlist_for_each(watches(), key, v)
	{
		_WATCH *cand = *static_cast<_WATCH **>(v);
		// A matching descriptor is not enough: when two keys share it, the one without this name
		// must not end the search.
		if (cand->wd != ev.wd)
			continue;
		f = kv_ptr<_FILE>(&cand->files, name);
		if (f) {
			w = cand;
			break;
		}
	}
	(void)key;
	if (!w)
		return;

	// Called once for the whole list, because it also stores the new digest; asked again for a
	// second registration, it would report no change.
	bool changed = content_changed(w, name, f);
	if (changed) {
		LV_DBG("inotify_fd_readable_cb", "File %s/%s changed: mask=%08x", w->dir, name,
		       ev.mask);
		log_md5(f->md5);
	}

	/* A callback may free its own registration and with it the _FILE (even
	 * the _WATCH): take the successor first and only compare it with the
	 * head, never read through a head that may be gone. The directory is
	 * handed out as a copy, valid for the whole call even then. */
	char dir[sizeof(w->dir)];
	memcpy(dir, w->dir, sizeof(dir));
	struct list_head *head = &f->callbacks;
	struct list_head *p = head->next;
	while (p != head) {
		struct list_head *next = p->next;
		_WATCH_CB *wcb = LV_CONTAINER_OF(p, _WATCH_CB, list);
		// Registrations without check_md5 hear every event for the name, even when the digest is
		// unchanged.
		if (!wcb->check_md5 || changed)
			(void)wcb->cb(dir, name, ev.mask, wcb->priv);
		p = next;
	}
}

/* The kernel dropped a watch we still hold (its directory was removed or
 * unmounted). The _WATCH stays until its registrations are removed; the
 * directory is not watched again before that. Our own removals are not
 * reported: their descriptor is gone from the table by then. */
void report_lost_watch(int wd) noexcept
{
	const char *key;
	void *v;
	kvlist_for_each(watches(), key, v)
	{
		const _WATCH *w = *static_cast<_WATCH **>(v);
		if (w->wd == wd)
			LV_WARN_T("inotify_fd_readable_cb", "Watch on %s lost", w->dir);
	}
	(void)key;
}

void process_events(const char *buf, size_t n) noexcept
{
	size_t off = 0;
	// off never exceeds n, so the subtraction cannot wrap. With n = 48 and a first event with len
	// 16, off becomes 32; the 16 bytes left hold one more header with len 0, and the loop ends at
	// 48.
	while (n - off >= static_cast<size_t>(INEVENT_SIZE)) {
		struct inotify_event ev;
		memcpy(&ev, buf + off, INEVENT_SIZE);
		size_t total = INEVENT_SIZE + static_cast<size_t>(ev.len);
		if (total > n - off)
			break; /* never handed out by the kernel; do not read past it */
		const char *name = buf + off + INEVENT_SIZE;
		// Advanced before the filters below, so that each continue moves on to the next event.
		off += total;
		if (ev.len == 0) {
			/* about the watch itself (IN_IGNORED, IN_Q_OVERFLOW): dropped */
			if (ev.mask & IN_IGNORED)
				report_lost_watch(ev.wd);
			continue;
		}
		// Longer names cannot have been registered, and a name that fills all of ev.len has no
		// NUL, which the string lookups further down need.
		if ((ev.mask & IN_ISDIR) || strnlen(name, ev.len) > FILE_WATCH_NAME_MAX ||
		    strnlen(name, ev.len) == ev.len) {
			LV_DBG("inotify_fd_readable_cb", "INotify event ignored");
			continue;
		}
		dispatch_event(ev, name);
	}
}

void inotify_fd_readable_cb(struct uloop_fd *u, unsigned int) noexcept
{
	// Size of everything queued at this moment, so a buffer of this size holds any single event
	// among it.
	int bytes_to_read = 0;
	if (ioctl(u->fd, FIONREAD, &bytes_to_read) < 0) {
		int err = errno;
		LV_ERR_T("inotify_fd_readable_cb", "ioctl(, FIONREAD, ): %s", strerror(err));
		return;
	}
	if (bytes_to_read < INEVENT_SIZE) {
		LV_ERR("UNEXPECTED: bytes_to_read < INEVENT_SIZE");
		return;
	}
	// Drains the queue until read fails, which relies on the descriptor being non-blocking.
	for (;;) {
		ssize_t n = read(u->fd, g_fw.buf, sizeof(g_fw.buf));
		if (n > 0) {
			process_events(g_fw.buf, static_cast<size_t>(n));
			continue;
		}
		// inotify reports EINVAL when the next event does not fit the buffer; anything else, such
		// as EAGAIN on an empty queue, ends the round.
		if (n == 0 || errno != EINVAL)
			return;
		/* the next event carries a name too long for the shared buffer */
		auto *big = new (std::nothrow) char[static_cast<size_t>(bytes_to_read)];
		if (!big) {
			LV_ERR_T("inotify_fd_readable_cb", "malloc(%d): %s", bytes_to_read,
			         strerror(ENOMEM));
			return;
		}
		n = read(u->fd, big, static_cast<size_t>(bytes_to_read));
		if (n > 0)
			process_events(big, static_cast<size_t>(n));
		delete[] big;
		if (n <= 0)
			return;
	}
}

} // namespace

LV_EXPORT int file_watch_init(void)
{
	if (g_fw.fd >= 0)
		return 0;
	/* close-on-exec: the programs the daemon starts get none of its descriptors */
	int fd = inotify_init1(IN_CLOEXEC);
	if (fd < 0) {
		int err = errno;
		LV_ERR_T("file_watch_init", "inotify_init: %s", strerror(err));
		return -1;
	}
	g_fw.fd = fd;
	(void)watches();
	uloop_init();
	g_fw.ufd.cb = inotify_fd_readable_cb;
	g_fw.ufd.fd = fd;
	uloop_fd_add(&g_fw.ufd, ULOOP_READ);
	LV_DBG("file_watch_init", "File watch initialized");
	return 0;
}

LV_EXPORT void file_watch_destroy(void)
{
	// Starts over from the first entry each time, since watch_free deletes the node an ongoing
	// walk would stand on. This runs before the close so that inotify_rm_watch still has its
	// descriptor.
	for (;;) {
		struct kvlist *kv = watches();
		if (avl_is_empty(&kv->avl))
			break;
		const char *key;
		void *v;
		_WATCH *w = nullptr;
		kvlist_for_each(kv, key, v)
		{
			w = *static_cast<_WATCH **>(v);
			break;
		}
		(void)key;
		watch_free(w);
	}
	if (g_fw.fd >= 0) {
		uloop_fd_delete(&g_fw.ufd);
		uloop_done();
		close(g_fw.fd);
		// Back to -1, so that file_watch_init can open everything again.
		g_fw.fd = -1;
		g_fw.ufd.fd = -1;
	}
	LV_DBG("file_watch_destroy", "File watch destroyed");
}

LV_EXPORT void *file_watch_add(const char *dir, const char *name, file_watch_cb cb, void *priv,
                               bool check_md5)
{
	if (!dir || !name || !cb) {
		LV_ERR_T("file_watch_add", "Invalid arguments");
		return nullptr;
	}
	// The length limits keep the path within the fixed arrays in _WATCH and file_md5sum.
	if (strlen(dir) > FILE_WATCH_DIR_MAX) {
		LV_ERR("Directory path is too long: %s", dir);
		return nullptr;
	}
	if (validate_dir(dir) != 0) {
		LV_ERR("Invalid directory: %s", dir);
		return nullptr;
	}
	if (strlen(name) > FILE_WATCH_NAME_MAX) {
		LV_ERR("Filename is too long: %s", name);
		return nullptr;
	}

	_WATCH *w = kv_ptr<_WATCH>(watches(), dir);
	if (!w && !(w = watch_alloc(dir)))
		return nullptr;

	_WATCH_CB *wcb = nullptr;
	_FILE *f = kv_ptr<_FILE>(&w->files, name);
	if (!f)
		f = watch_add(w, name);
	if (f) {
		// The first digest registration records the current content, so later events are measured
		// against it. Further ones share that digest instead of resetting it.
		if (check_md5 && !f->check_md5) {
			(void)file_md5sum(f->md5, w->dir, name);
			f->check_md5 = true;
		}
		wcb = watch_cb_add(f, cb, priv, check_md5);
		if (!wcb) {
			// An empty list means the _FILE was created just now for this registration; one with
			// other registrations stays.
			if (list_empty(&f->callbacks))
				watch_file_remove(w, name, f);
			LV_ERR("Failed to add _WATCH_CB for %s/%s", w->dir, name);
		}
	}
	LV_DBG("file_watch_add", "%s/%s (cookie=%p) watched", w->dir, name,
	       static_cast<void *>(wcb));
	return wcb;
}

LV_EXPORT int file_watch_del(const char *dir, const char *name, void *cookie)
{
	_WATCH *w = (cookie && dir) ? kv_ptr<_WATCH>(watches(), dir) : nullptr;
	if (w) {
		_FILE *f = name ? kv_ptr<_FILE>(&w->files, name) : nullptr;
		if (f)
			watch_cb_del(w, name, f, cookie);
		// f may already be gone here; only w is still valid, as watch_cb_del never frees it.
		if (w->nfiles == 0)
			watch_free(w);
	}
	LV_DBG("file_watch_del", "%s/%s (cookie=%p) removed from watch list", dir ? dir : "(null)",
	       name ? name : "(null)", cookie);
	return 0;
}

LV_EXPORT int file_md5sum(uint8_t md5[16], const char *dir, const char *name)
{
	// Exactly fits the longest accepted pair: 190 + 1 for the slash + 64 + 1 for the NUL = 256.
	char path[FILE_WATCH_DIR_MAX + 1 + FILE_WATCH_NAME_MAX + 1];
	int len = snprintf(path, sizeof(path), "%s/%s", dir, name);
	if (len < 0 || static_cast<size_t>(len) >= sizeof(path)) {
		LV_ERR_T("file_md5sum", "fopen(%s): %s", path, strerror(ENAMETOOLONG));
		return -1;
	}
	FILE *fp = status_file_fopen(path);
	if (!fp) {
		int err = errno;
		LV_ERR_T("file_md5sum", "fopen(%s): %s", path, strerror(err));
		return -1;
	}
	md5_ctx_t ctx;
	md5_begin(&ctx);
	char chunk[256];
	int total = 0;
	// fread returns less than 256 bytes only at the end or on an error, so a long file stops at
	// exactly 25600 after 100 chunks. An empty file returns 0 and still gets a real digest, unlike
	// one that cannot be opened.
	while (total < FILE_WATCH_MD5_WINDOW) {
		size_t n = fread(chunk, 1, sizeof(chunk), fp);
		if (n == 0)
			break;
		md5_hash(chunk, n, &ctx);
		total += static_cast<int>(n);
	}
	md5_end(md5, &ctx);
	fclose(fp);
	return total;
}

LV_EXPORT int md5sum_equal(const uint8_t a[16], const uint8_t b[16])
{
	return memcmp(a, b, 16) == 0 ? 1 : 0;
}
