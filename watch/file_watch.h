#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/export.h"

/* The process's one inotify descriptor, on the event loop. Only directories
 * are watched; each event is handed to the callbacks registered for the file
 * name it carries, newest registration first. A registration made with
 * check_md5 hears an event only when the digest of the file's first
 * FILE_WATCH_MD5_WINDOW bytes changed.
 *
 * Everything runs on the event-loop thread. */

enum : int {
	FILE_WATCH_DIR_MAX = 190,      /* longest accepted directory path */
	FILE_WATCH_NAME_MAX = 64,      /* longest accepted file name */
	FILE_WATCH_MD5_WINDOW = 25600, /* bytes of content that count for check_md5 */
};

/* dir is the watch's own copy of the directory path, name the file name the
 * event carries, mask the kernel's event mask (IN_CLOSE_WRITE, IN_MOVED_TO,
 * ...), priv the pointer given to file_watch_add. Both strings are valid only
 * during the call. The result is ignored. A callback may remove its own
 * registration, but no other registration of the same file. */
typedef int (*file_watch_cb)(const char *dir, const char *name, uint32_t mask, void *priv);

/* Opens the inotify descriptor and creates the event loop (uloop_init).
 * 0 on success or when already open; -1 when inotify cannot be opened. */
LV_EXPORT int file_watch_init(void);
/* Removes every watch and registration, closes the descriptor, uloop_done. */
LV_EXPORT void file_watch_destroy(void);

/* Registers cb for dir/name. Returns the registration's cookie, or null on any
 * failure (logged). dir at most FILE_WATCH_DIR_MAX characters, name at most
 * FILE_WATCH_NAME_MAX. Strings are copied. */
LV_EXPORT void *file_watch_add(const char *dir, const char *name, file_watch_cb cb, void *priv,
                               bool check_md5);
/* Removes the registration cookie made with the same dir and name (compared
 * as strings: "/tmp" and "/tmp/" are different keys). Always 0. */
LV_EXPORT int file_watch_del(const char *dir, const char *name, void *cookie);

/* MD5 of the first FILE_WATCH_MD5_WINDOW bytes of dir/name into md5.
 * Returns the bytes hashed, or -1 when the file cannot be opened (md5 is then
 * left untouched). */
LV_EXPORT int file_md5sum(uint8_t md5[16], const char *dir, const char *name);
/* 1 when the two digests are equal, else 0. */
LV_EXPORT int md5sum_equal(const uint8_t a[16], const uint8_t b[16]);
