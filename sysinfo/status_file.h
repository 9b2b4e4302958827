#pragma once

/* The small status files the daemon writes under /tmp (is_online,
 * once_online): one decimal number and a newline. */

/* Directory they are written to: "/tmp"; tests point it elsewhere. */
extern const char *g_status_dir;

/* Replaces g_status_dir/name with "%d\n" of value: a temporary file in the
 * same directory renamed over it, so that a reader sees the old or the new
 * content and a symlink planted at the path is replaced, never followed.
 * 0, or -1 after ERR (tag) "Failed to open %s: %s" with the path. */
[[nodiscard]] int write_status_file(const char *name, int value, const char *tag);
