/* Base64 (the standard alphabet, '=' padding) for the b64_* calls of utils.h. */
#include <libubox/utils.h>

#include <stdint.h>

static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_encode(const void *src, size_t src_len, void *dest, size_t dest_len)
{
	const uint8_t *in = src;
	char *out = dest;
	size_t need, o = 0;

	if (src_len > (SIZE_MAX - 3) / 4 * 3 - 1)
		return -1;
	need = (src_len + 2) / 3 * 4;
	if (!out || dest_len <= need || need > INT32_MAX)
		return -1;
	for (size_t i = 0; i < src_len; i += 3) {
		size_t left = src_len - i;
		uint32_t v = (uint32_t)in[i] << 16;

		if (left > 1)
			v |= (uint32_t)in[i + 1] << 8;
		if (left > 2)
			v |= in[i + 2];
		out[o++] = alphabet[(v >> 18) & 63];
		out[o++] = alphabet[(v >> 12) & 63];
		out[o++] = left > 1 ? alphabet[(v >> 6) & 63] : '=';
		out[o++] = left > 2 ? alphabet[v & 63] : '=';
	}
	out[o] = '\0';
	return (int)o;
}

static int sextet(char c)
{
	if (c >= 'A' && c <= 'Z')
		return c - 'A';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 26;
	if (c >= '0' && c <= '9')
		return c - '0' + 52;
	if (c == '+')
		return 62;
	if (c == '/')
		return 63;
	return -1;
}

static int is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

/* Whitespace anywhere is skipped; anything else outside the alphabet, a
 * missing or misplaced '=', or bits left over in the last group fail. */
int b64_decode(const void *src, void *dest, size_t dest_len)
{
	const char *in = src;
	uint8_t *out = dest;
	size_t o = 0;
	uint32_t acc = 0;
	int n = 0, pad = 0;

	if (!in || !out)
		return -1;
	for (; *in; in++) {
		int v;

		if (is_space(*in))
			continue;
		if (*in == '=') {
			/* one '=' after three symbols, two after two */
			if (n < 2 || n + pad >= 4)
				return -1;
			pad++;
			continue;
		}
		if (pad || (v = sextet(*in)) < 0)
			return -1;
		acc = acc << 6 | (uint32_t)v;
		if (++n == 4) {
			if (o + 3 > dest_len)
				return -1;
			out[o++] = (uint8_t)(acc >> 16);
			out[o++] = (uint8_t)(acc >> 8);
			out[o++] = (uint8_t)acc;
			acc = 0;
			n = 0;
		}
	}
	if (n) {
		size_t bytes = (size_t)n - 1;

		/* a short group must be padded to four and carry no stray bits */
		unsigned stray = 8 - 2 * (unsigned)n;

		if (n + pad != 4 || (acc & ((1u << stray) - 1)) != 0 || o + bytes > dest_len)
			return -1;
		acc >>= stray;
		for (size_t i = 0; i < bytes; i++)
			out[o++] = (uint8_t)(acc >> (8 * (bytes - 1 - i)));
	} else if (pad) {
		return -1;
	}
	if (o > INT32_MAX)
		return -1;
	if (o < dest_len)
		out[o] = '\0';
	return (int)o;
}
