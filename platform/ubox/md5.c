/*
 * MD5 behind the libubox API, computed by nettle. Our context keeps the
 * byte count, the chaining state and the partial block; it is mapped onto a
 * nettle context for each call. Only this file sees nettle's header, whose
 * struct md5_ctx and md5_* names clash with ours.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <libubox/md5.h>

#define md5_ctx nettle_md5_ctx_
#include <nettle/md5.h>
#undef md5_ctx

typedef struct nettle_md5_ctx_ nettle_ctx;

static void to_nettle(const md5_ctx_t *ctx, nettle_ctx *n)
{
	uint64_t bytes = ((uint64_t)ctx->hi << 32) | ctx->lo;

	n->state[0] = ctx->a;
	n->state[1] = ctx->b;
	n->state[2] = ctx->c;
	n->state[3] = ctx->d;
	n->count = bytes / MD5_BLOCK_SIZE;
	n->index = (unsigned)(bytes % MD5_BLOCK_SIZE);
	memcpy(n->block, ctx->buffer, n->index);
}

static void from_nettle(const nettle_ctx *n, md5_ctx_t *ctx)
{
	uint64_t bytes = n->count * MD5_BLOCK_SIZE + n->index;

	ctx->lo = (uint32_t)bytes;
	ctx->hi = (uint32_t)(bytes >> 32);
	ctx->a = n->state[0];
	ctx->b = n->state[1];
	ctx->c = n->state[2];
	ctx->d = n->state[3];
	memcpy(ctx->buffer, n->block, n->index);
}

void md5_begin(md5_ctx_t *ctx)
{
	nettle_ctx n;

	nettle_md5_init(&n);
	memset(ctx, 0, sizeof(*ctx));
	from_nettle(&n, ctx);
}

void md5_hash(const void *data, size_t length, md5_ctx_t *ctx)
{
	nettle_ctx n;

	if (!length)
		return;
	to_nettle(ctx, &n);
	nettle_md5_update(&n, length, data);
	from_nettle(&n, ctx);
}

void md5_end(void *resbuf, md5_ctx_t *ctx)
{
	nettle_ctx n;

	to_nettle(ctx, &n);
	nettle_md5_digest(&n, MD5_DIGEST_SIZE, resbuf);
	memset(&n, 0, sizeof(n));
	memset(ctx, 0, sizeof(*ctx));
}

int md5sum(const char *file, void *md5_buf)
{
	unsigned char buf[4096];
	md5_ctx_t ctx;
	int fd = open(file, O_RDONLY | O_CLOEXEC);
	int total = 0;

	if (fd < 0)
		return -1;

	md5_begin(&ctx);
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));

		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			close(fd);
			return -1;
		}
		if (n == 0)
			break;
		md5_hash(buf, (size_t)n, &ctx);
		total += (int)n;
	}
	close(fd);
	md5_end(md5_buf, &ctx);
	return total;
}
