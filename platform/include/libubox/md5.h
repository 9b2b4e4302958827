/* MD5 digests (RFC 1321). */
#ifndef __LIBUBOX_MD5_H
#define __LIBUBOX_MD5_H

#include <stddef.h>
#include <stdint.h>


/* opaque to callers; lo/hi count the bytes hashed, a..d are the chaining state */
typedef struct md5_ctx {
	uint32_t lo, hi;
	uint32_t a, b, c, d;
	unsigned char buffer[64];
} md5_ctx_t;

void md5_begin(md5_ctx_t *ctx);
void md5_hash(const void *data, size_t length, md5_ctx_t *ctx);
void md5_end(void *resbuf, md5_ctx_t *ctx);
/* digest of a whole file: bytes hashed, or -1 if it cannot be read */
int md5sum(const char *file, void *md5_buf);


#endif
