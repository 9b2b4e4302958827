#pragma once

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

#define LV_DBG(tag, fmt, ...) lv_log_dbg(tag, fmt "\n" __VA_OPT__(, ) __VA_ARGS__)
#define LV_INFO(fmt, ...) lv_log(LV_LOG_INFO, fmt "\n" __VA_OPT__(, ) __VA_ARGS__)
#define LV_NOTE(fmt, ...) lv_log(LV_LOG_NOTE, fmt "\n" __VA_OPT__(, ) __VA_ARGS__)
#define LV_WARN(fmt, ...) lv_log(LV_LOG_WARN, fmt "\n" __VA_OPT__(, ) __VA_ARGS__)
#define LV_ERR(fmt, ...) lv_log(LV_LOG_ERR, fmt "\n" __VA_OPT__(, ) __VA_ARGS__)

/* Tagged forms: "[tag] text". */
#define LV_INFO_T(tag, fmt, ...) LV_INFO("[%s] " fmt, tag __VA_OPT__(, ) __VA_ARGS__)
#define LV_NOTE_T(tag, fmt, ...) LV_NOTE("[%s] " fmt, tag __VA_OPT__(, ) __VA_ARGS__)
#define LV_WARN_T(tag, fmt, ...) LV_WARN("[%s] " fmt, tag __VA_OPT__(, ) __VA_ARGS__)
#define LV_ERR_T(tag, fmt, ...) LV_ERR("[%s] " fmt, tag __VA_OPT__(, ) __VA_ARGS__)
