/*
 * Copies text with control bytes written as hex escapes into one of four rotating static buffers;
 * the fourth later call overwrites a result.
 */
#pragma once
/* Placeholder until the logging facility's escaping helper lands. */
#include <cstdio>
inline const char *lv_log_safe(const char *s) noexcept
{
	static char bufs[4][512];
	static int next;
	char *out = bufs[next++ & 3];
	size_t o = 0;
	for (; *s && o + 5 < sizeof(bufs[0]); s++) {
		unsigned char c = static_cast<unsigned char>(*s);
		if (c < 0x20 || c == 0x7f)
			o += static_cast<size_t>(snprintf(out + o, 5, "\\x%02x", c));
		else
			out[o++] = static_cast<char>(c);
	}
	out[o] = '\0';
	return out;
}
