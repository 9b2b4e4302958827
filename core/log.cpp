/*
 * Sends a message to the system log and, if the level allows, to the console, while debug text
 * takes its own path to stdout. lv_log_set_level keeps both thresholds equal, and lv_log_toggle
 * goes through it. lv_log_escape prepares foreign values before they are passed as arguments.
 */
#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libubox/ulog.h>
}

extern "C" {
LV_VISIBLE int g_log_level = LV_LOG_INFO;
LV_VISIBLE const char *g_log_ident = "linkvane";
}
// -1 until the first toggle, which saves the level to return to.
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
	// Also protects the table index: level 5 reads entry 2, and the debug entry with priority -1
	// is not reached.
	if (level < LV_LOG_ERR || level >= LV_LOG_DBG)
		return;
	const level_info &li = k_levels[level - LV_LOG_ERR];
	va_list ap;

	/* ulog has no va_list entry point: format once, hand over the text */
	char text[1024];
	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	// Passed as an argument, since the finished text may itself contain percent signs.
	ulog(li.priority, "%s", text);

	if (g_log_level < level)
		return;
	FILE *out = level == LV_LOG_ERR ? stderr : stdout;
	fprintf(out, "%s: %s: ", g_log_ident, li.word);
	// Started afresh because the first formatting used up the list. The console gets the full
	// text, the system log at most 1,023 characters.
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

struct lv_log_value lv_log_escape(const char *value)
{
	if (!value)
		return lv_log_escape("(null)", 6);
	return lv_log_escape(value, strlen(value));
}

struct lv_log_value lv_log_escape(const char *value, std::size_t len)
{
	static constexpr char k_hex[] = "0123456789abcdef";
	static constexpr char k_cut[] = "...";
	struct lv_log_value v;

	if (!value)
		return lv_log_escape(nullptr);
	auto is_control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
	// The escaped length is measured first, to know whether a cut is needed. Up to 511 characters
	// fit with the NUL; beyond that 512 - 4 = 508 remain before "..." and its NUL.
	std::size_t full = 0;
	for (std::size_t i = 0; i < len; i++)
		full += is_control(static_cast<unsigned char>(value[i])) ? 4 : 1;
	/* a value cut short keeps room for the cut mark */
	std::size_t room = full < LV_LOG_VALUE_MAX ? full : LV_LOG_VALUE_MAX - sizeof(k_cut);
	std::size_t n = 0;
	for (std::size_t i = 0; i < len; i++) {
		auto c = static_cast<unsigned char>(value[i]);
		if (!is_control(c)) {
			if (n + 1 > room)
				break;
			v.text[n++] = static_cast<char>(c);
			continue;
		}
		// An escape is written whole or not at all: at n = 506 with room 508 it stops.
		if (n + 4 > room)
			break;
		v.text[n++] = '\\';
		v.text[n++] = 'x';
		// High digit first: a newline, 0x0a, becomes \x0a.
		v.text[n++] = k_hex[c >> 4];
		v.text[n++] = k_hex[c & 0xf];
	}
	if (full >= LV_LOG_VALUE_MAX) {
		memcpy(v.text + n, k_cut, sizeof(k_cut));
		return v;
	}
	v.text[n] = '\0';
	return v;
}
