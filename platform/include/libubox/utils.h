/* Small helpers shared by the libubox headers: byte order, array size,
 * packed structs, compile-time checks and grouped zeroed allocation. */
#ifndef LIBUBOX_UTILS_H
#define LIBUBOX_UTILS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>


#ifndef ARRAY_SIZE
#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))
#endif

#ifndef __packed
#define __packed __attribute__((packed))
#endif

/* Fails to compile when cond is true. */
#ifndef BUILD_BUG_ON
#define BUILD_BUG_ON(cond) ((void)sizeof(char[1 - 2 * !!(cond)]))
#endif

/* In C++ these are statement expressions, as on the platform: usable in
 * function bodies only, never in constant expressions. */
#ifdef __cplusplus
#define UBOX_CAT_(a, b)        a##b
#define UBOX_CAT(a, b)         UBOX_CAT_(a, b)
#define UBOX_BSWAP_AS(bits, x) UBOX_BSWAP_AS_(bits, x, UBOX_CAT(__ubox_v, __COUNTER__))
#define UBOX_KEEP_AS(bits, x)  UBOX_KEEP_AS_(bits, x, UBOX_CAT(__ubox_v, __COUNTER__))
/* a fresh name per use, so that nested uses do not shadow each other */
#define UBOX_BSWAP_AS_(bits, x, v)                         \
	({                                                 \
		uint##bits##_t v = (uint##bits##_t)(x);    \
		(uint##bits##_t) __builtin_bswap##bits(v); \
	})
#define UBOX_KEEP_AS_(bits, x, v)                       \
	({                                              \
		uint##bits##_t v = (uint##bits##_t)(x); \
		v;                                      \
	})
#else
#define UBOX_BSWAP_AS(bits, x) ((uint##bits##_t)__builtin_bswap##bits((uint##bits##_t)(x)))
#define UBOX_KEEP_AS(bits, x)  ((uint##bits##_t)(x))
#endif

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define cpu_to_be16(x) UBOX_KEEP_AS(16, x)
#define cpu_to_be32(x) UBOX_KEEP_AS(32, x)
#define cpu_to_be64(x) UBOX_KEEP_AS(64, x)
#define cpu_to_le16(x) UBOX_BSWAP_AS(16, x)
#define cpu_to_le32(x) UBOX_BSWAP_AS(32, x)
#define cpu_to_le64(x) UBOX_BSWAP_AS(64, x)
#else
#define cpu_to_be16(x) UBOX_BSWAP_AS(16, x)
#define cpu_to_be32(x) UBOX_BSWAP_AS(32, x)
#define cpu_to_be64(x) UBOX_BSWAP_AS(64, x)
#define cpu_to_le16(x) UBOX_KEEP_AS(16, x)
#define cpu_to_le32(x) UBOX_KEEP_AS(32, x)
#define cpu_to_le64(x) UBOX_KEEP_AS(64, x)
#endif

#define be16_to_cpu(x) cpu_to_be16(x)
#define be32_to_cpu(x) cpu_to_be32(x)
#define be64_to_cpu(x) cpu_to_be64(x)
#define le16_to_cpu(x) cpu_to_le16(x)
#define le32_to_cpu(x) cpu_to_le32(x)
#define le64_to_cpu(x) cpu_to_le64(x)

/* Every area handed out by calloc_a starts on this boundary. */
#define UBOX_CALLOC_A_ALIGN 16u

/* Adds len rounded up to the alignment to *total; false on overflow. */
static inline int ubox_calloc_a_add(size_t *total, size_t len)
{
	size_t n;

	if (len > SIZE_MAX - UBOX_CALLOC_A_ALIGN)
		return 0;
	n = (len + UBOX_CALLOC_A_ALIGN - 1) & ~(size_t)(UBOX_CALLOC_A_ALIGN - 1);
	if (*total > SIZE_MAX - n)
		return 0;
	*total += n;
	return 1;
}

/* calloc_a(len, &p1, len1, &p2, len2, ...): one zeroed block holding the
 * leading object (returned) and the trailing areas (stored through &pN).
 * The macros below cast every pointer and length, so callers may pass any
 * integer type, and end the list with NULL. */
static inline void *ubox_calloc_a(size_t len, ...)
{
	va_list ap;
	size_t total = 0, off;
	void **slot;
	char *base;
	int ok;

	ok = ubox_calloc_a_add(&total, len);
	va_start(ap, len);
	while (ok && (slot = (void **)va_arg(ap, void **)) != NULL)
		ok = ubox_calloc_a_add(&total, va_arg(ap, size_t));
	va_end(ap);
	if (!ok)
		return NULL;

	base = (char *)calloc(1, total ? total : 1);
	if (!base)
		return NULL;
	off = 0;
	ubox_calloc_a_add(&off, len);
	va_start(ap, len);
	while ((slot = (void **)va_arg(ap, void **)) != NULL) {
		*slot = base + off;
		ubox_calloc_a_add(&off, va_arg(ap, size_t));
	}
	va_end(ap);
	return base;
}

/* Up to eight trailing areas; an even argument count does not compile. */
#define UBOX_CA_NARGS(...) \
	UBOX_CA_NARGS_(__VA_ARGS__, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define UBOX_CA_NARGS_(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17, \
                       n, ...)                                                                     \
	n
#define UBOX_CA_CAT(a, b)           UBOX_CA_CAT_(a, b)
#define UBOX_CA_CAT_(a, b)          a##b
#define UBOX_CA_P(p, l)             (void **)(p), (size_t)(l)
#define UBOX_CA_PAIRS_2(p, l)       UBOX_CA_P(p, l), NULL
#define UBOX_CA_PAIRS_4(p, l, ...)  UBOX_CA_P(p, l), UBOX_CA_PAIRS_2(__VA_ARGS__)
#define UBOX_CA_PAIRS_6(p, l, ...)  UBOX_CA_P(p, l), UBOX_CA_PAIRS_4(__VA_ARGS__)
#define UBOX_CA_PAIRS_8(p, l, ...)  UBOX_CA_P(p, l), UBOX_CA_PAIRS_6(__VA_ARGS__)
#define UBOX_CA_PAIRS_10(p, l, ...) UBOX_CA_P(p, l), UBOX_CA_PAIRS_8(__VA_ARGS__)
#define UBOX_CA_PAIRS_12(p, l, ...) UBOX_CA_P(p, l), UBOX_CA_PAIRS_10(__VA_ARGS__)
#define UBOX_CA_PAIRS_14(p, l, ...) UBOX_CA_P(p, l), UBOX_CA_PAIRS_12(__VA_ARGS__)
#define UBOX_CA_PAIRS_16(p, l, ...) UBOX_CA_P(p, l), UBOX_CA_PAIRS_14(__VA_ARGS__)
#define UBOX_CA_1(len)              (size_t)(len), NULL
#define UBOX_CA_3(len, ...)         (size_t)(len), UBOX_CA_PAIRS_2(__VA_ARGS__)
#define UBOX_CA_5(len, ...)         (size_t)(len), UBOX_CA_PAIRS_4(__VA_ARGS__)
#define UBOX_CA_7(len, ...)         (size_t)(len), UBOX_CA_PAIRS_6(__VA_ARGS__)
#define UBOX_CA_9(len, ...)         (size_t)(len), UBOX_CA_PAIRS_8(__VA_ARGS__)
#define UBOX_CA_11(len, ...)        (size_t)(len), UBOX_CA_PAIRS_10(__VA_ARGS__)
#define UBOX_CA_13(len, ...)        (size_t)(len), UBOX_CA_PAIRS_12(__VA_ARGS__)
#define UBOX_CA_15(len, ...)        (size_t)(len), UBOX_CA_PAIRS_14(__VA_ARGS__)
#define UBOX_CA_17(len, ...)        (size_t)(len), UBOX_CA_PAIRS_16(__VA_ARGS__)

#define calloc_a(...) ubox_calloc_a(UBOX_CA_CAT(UBOX_CA_, UBOX_CA_NARGS(__VA_ARGS__))(__VA_ARGS__))

#ifdef __cplusplus
extern "C" {
#endif

/* Room b64_encode needs for len bytes and b64_decode for a text of len
 * characters, the terminating NUL included. */
#define B64_ENCODE_LEN(len) ((((len) + 2) / 3) * 4 + 1)
#define B64_DECODE_LEN(len) (((len) / 4) * 3 + 1)

/* Writes src as NUL-terminated base64; the text's length, or -1 when dest is too small. */
int b64_encode(const void *src, size_t src_len, void *dest, size_t dest_len);
/* Decodes the NUL-terminated text src (whitespace ignored) and NUL-terminates
 * the result when there is room; the decoded length, or -1 for text that is
 * not base64 or a dest too small. */
int b64_decode(const void *src, void *dest, size_t dest_len);

#ifdef __cplusplus
}
#endif


#endif
