#include "core/log.h"

#include <cstdarg>
#include <cstdio>

extern "C" {
#include <libubox/ulog.h>
}

extern "C" {
LV_VISIBLE int g_log_level = LV_LOG_INFO;
LV_VISIBLE const char *g_log_ident = "linkvane";
}
int g_saved_log_level = -1;

namespace
{

struct level_info {
	const char *word;
	int priority;
};

/* indexed by level number 3..7 */
constexpr level_info k_levels[] = {
        {"ERR", LOG_ERR},   {"WARN", LOG_WARNING}, {"NOTE", LOG_NOTICE},
        {"INFO", LOG_INFO}, {"dbg", -1},
};
static_assert(sizeof(k_levels) / sizeof(k_levels[0]) == LV_LOG_DBG - LV_LOG_ERR + 1);

} // namespace

void lv_log(int level, const char *fmt, ...)
{
	if (level < LV_LOG_ERR || level >= LV_LOG_DBG)
		return;
	const level_info &li = k_levels[level - LV_LOG_ERR];
	va_list ap;

	/* ulog has no va_list entry point: format once, hand over the text */
	char text[1024];
	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	ulog(li.priority, "%s", text);

	if (g_log_level < level)
		return;
	FILE *out = level == LV_LOG_ERR ? stderr : stdout;
	fprintf(out, "%s: %s: ", g_log_ident, li.word);
	va_start(ap, fmt);
	vfprintf(out, fmt, ap);
	va_end(ap);
}

void lv_log_dbg(const char *tag, const char *fmt, ...)
{
	if (g_log_level < LV_LOG_DBG)
		return;
	va_list ap;
	fprintf(stdout, "%s: dbg: [%s] ", g_log_ident, tag);
	va_start(ap, fmt);
	vfprintf(stdout, fmt, ap);
	va_end(ap);
}

void lv_log_set_level(int level)
{
	g_log_level = level;
	ulog_threshold(level);
}

int lv_log_level_from_word(const char *word)
{
	switch (word ? word[0] : '\0') {
	case 'd':
		return LV_LOG_DBG;
	case 'e':
		return LV_LOG_ERR;
	case 'n':
		return LV_LOG_NOTE;
	case 'w':
		return LV_LOG_WARN;
	default:
		return LV_LOG_INFO;
	}
}

int lv_log_toggle(void)
{
	if (g_saved_log_level == -1)
		g_saved_log_level = g_log_level;
	lv_log_set_level(g_log_level == LV_LOG_DBG ? g_saved_log_level : LV_LOG_DBG);
	LV_NOTE("Log level toggled: log_level=%d", g_log_level);
	return 0;
}
