#pragma once

#include <cstddef>

#include "core/export.h"

/* The daemon's logging facility.
 *
 * INFO, NOTE, WARN and ERR go to the system log through ulog (whose threshold
 * always equals g_log_level) and, when g_log_level allows, to the console:
 * "<ident>: <LEVEL>: <text>", ERR on stderr, the others on stdout. dbg goes to
 * stdout only, at level 7, as "<ident>: dbg: [<tag>] <text>".
 *
 * Formats are literals without the trailing newline; the macros add it. A
 * tagged line of the other levels carries its tag in its text: "[tag] text". */

enum : int {
	LV_LOG_ERR = 3,
	LV_LOG_WARN = 4,
	LV_LOG_NOTE = 5,
	LV_LOG_INFO = 6,
	LV_LOG_DBG = 7,
};

LV_EXPORT int g_log_level;
LV_EXPORT const char *g_log_ident;
extern int g_saved_log_level;

void lv_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void lv_log_dbg(const char *tag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Sets g_log_level and the system-log threshold together. */
void lv_log_set_level(int level);
/* Level word of -l: only the first character counts. */
int lv_log_level_from_word(const char *word);
/* Switches between full debug output and the level in force before the first
 * toggle; logs the new level. Returns 0. */
int lv_log_toggle(void);

/* A value from outside the daemon, fit for one log line.
 *
 * Every value that comes from a bus message, a status file, a DNS name or the
 * device list is passed through lv_log_escape before it becomes a log
 * argument, so that no input can end the line and start a forged one:
 *
 *     LV_INFO("link event: %s.%s", lv_log_escape(device).text,
 *             lv_log_escape(action).text);
 *
 * Each control character (0x00-0x1f and 0x7f; a NUL too when a length is
 * given) becomes the four characters \xHH; every other byte is kept, so
 * ordinary names log unchanged. A null pointer gives "(null)". A value whose
 * escaped form does not fit LV_LOG_VALUE_MAX - 1 characters is cut before
 * the escape that does not fit and ends in "...". The result lives until the
 * end of the full expression that called lv_log_escape, which is the log
 * call's. */
enum : std::size_t { LV_LOG_VALUE_MAX = 512 };
struct lv_log_value {
	char text[LV_LOG_VALUE_MAX];
};
struct lv_log_value lv_log_escape(const char *value);
/* The same for len bytes that need not end in a NUL. */
struct lv_log_value lv_log_escape(const char *value, std::size_t len);

#define LV_DBG(tag, fmt, ...) lv_log_dbg(tag, fmt "\n" __VA_OPT__(, ) __VA_ARGS__)
#define LV_INFO(fmt, ...)     lv_log(LV_LOG_INFO, fmt "\n" __VA_OPT__(, ) __VA_ARGS__)
#define LV_NOTE(fmt, ...)     lv_log(LV_LOG_NOTE, fmt "\n" __VA_OPT__(, ) __VA_ARGS__)
#define LV_WARN(fmt, ...)     lv_log(LV_LOG_WARN, fmt "\n" __VA_OPT__(, ) __VA_ARGS__)
#define LV_ERR(fmt, ...)      lv_log(LV_LOG_ERR, fmt "\n" __VA_OPT__(, ) __VA_ARGS__)

/* Tagged forms: "[tag] text". */
#define LV_INFO_T(tag, fmt, ...) LV_INFO("[%s] " fmt, tag __VA_OPT__(, ) __VA_ARGS__)
#define LV_NOTE_T(tag, fmt, ...) LV_NOTE("[%s] " fmt, tag __VA_OPT__(, ) __VA_ARGS__)
#define LV_WARN_T(tag, fmt, ...) LV_WARN("[%s] " fmt, tag __VA_OPT__(, ) __VA_ARGS__)
#define LV_ERR_T(tag, fmt, ...)  LV_ERR("[%s] " fmt, tag __VA_OPT__(, ) __VA_ARGS__)
