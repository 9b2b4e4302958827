#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdio>

/* Status files under /tmp: the small ones the daemon writes (is_online,
 * once_online: one decimal number and a newline), and the safe way to open
 * those other programs leave there. */

/* Directory they are written to: "/tmp"; tests point it elsewhere. */
extern const char *g_status_dir;

/* Replaces g_status_dir/name with "%d\n" of value: a temporary file in the
 * same directory renamed over it, so that a reader sees the old or the new
 * content and a symlink planted at the path is replaced, never followed.
 * 0, or -1 after ERR (tag) "Failed to open %s: %s" with the path. */
[[nodiscard]] int write_status_file(const char *name, int value, const char *tag);

/* Reading (status files and every other file the daemon reads).
 *
 * Anyone may plant a FIFO or a device node at such a path; a blocking open or
 * read of it would stall the daemon's one event loop for good. So a status
 * file is opened non-blocking and close-on-exec, and read only when it is a
 * regular file; anything else fails with EINVAL, which each reader takes as
 * its ordinary failure (its message and its neutral result). */

/* A descriptor open for reading (name relative to dir, or a path with
 * AT_FDCWD), or -1 with errno set. */
int status_file_open(const char *name, int dir = AT_FDCWD) noexcept;

/* The same as a stdio stream ("r"), or null with errno set. */
FILE *status_file_fopen(const char *path) noexcept;

/* The whole file in a fresh NUL-terminated buffer from malloc (the caller
 * frees it; *len, when given, gets the length without the NUL), or null with
 * errno set: EFBIG when it holds more than max bytes. */
char *status_file_read(const char *path, size_t max, size_t *len = nullptr) noexcept;

struct blob_buf;
/* Reads the file as status_file_read does and parses it as one JSON object
 * into buf (emptied first). false with errno set when it cannot be read, holds
 * nothing but blanks (ENODATA) or is no JSON object (EINVAL). */
bool status_file_load_json(struct blob_buf *buf, const char *path, size_t max) noexcept;
