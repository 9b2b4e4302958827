/* Small helpers shared by the libubox headers: byte order, array size,
 * packed structs, compile-time checks and grouped zeroed allocation. */
#ifndef LIBUBOX_UTILS_H
#define LIBUBOX_UTILS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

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

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define cpu_to_be16(x) ((uint16_t)(x))
#define cpu_to_be32(x) ((uint32_t)(x))
#define cpu_to_be64(x) ((uint64_t)(x))
#define cpu_to_le16(x) ((uint16_t)__builtin_bswap16((uint16_t)(x)))
#define cpu_to_le32(x) ((uint32_t)__builtin_bswap32((uint32_t)(x)))
#define cpu_to_le64(x) ((uint64_t)__builtin_bswap64((uint64_t)(x)))
#else
#define cpu_to_be16(x) ((uint16_t)__builtin_bswap16((uint16_t)(x)))
#define cpu_to_be32(x) ((uint32_t)__builtin_bswap32((uint32_t)(x)))
#define cpu_to_be64(x) ((uint64_t)__builtin_bswap64((uint64_t)(x)))
#define cpu_to_le16(x) ((uint16_t)(x))
#define cpu_to_le32(x) ((uint32_t)(x))
#define cpu_to_le64(x) ((uint64_t)(x))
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
 * The lengths are size_t; the list ends with the NULL the macro adds. */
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

#define calloc_a(len, ...) ubox_calloc_a(len, ##__VA_ARGS__, NULL)

#ifdef __cplusplus
}
#endif

#endif
