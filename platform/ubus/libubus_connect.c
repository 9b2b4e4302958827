/* Connecting, losing and re-establishing the connection, shutting down. */
#include "libubus_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static void ubus_default_connection_lost(struct ubus_context *ctx)
{
	if (ctx->sock.registered || ctx->lost_registered)
		uloop_end();
}

/* The daemon is gone: pending asynchronous requests end with TIMEOUT, then the
 * owner hears about it. Synchronous waiters see eof themselves. */
void ubus_connection_lost(struct ubus_context *ctx)
{
	struct ubus_request *req, *tmp;

	ctx->sock.eof = true;
	ctx->lost_registered = ctx->sock.registered;
	if (ctx->sock.registered)
		uloop_fd_delete(&ctx->sock);
	list_for_each_entry_safe(req, tmp, &ctx->requests, list)
	{
		if (req->blocked)
			continue;
		ubus_req_complete(req, UBUS_STATUS_TIMEOUT);
	}
	if (ctx->connection_lost)
		ctx->connection_lost(ctx);
}

static int read_full(int fd, void *buf, size_t len)
{
	size_t done = 0;

	while (done < len) {
		ssize_t n = read(fd, (char *)buf + done, len - done);

		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return -1;
		done += (size_t)n;
	}
	return 0;
}

static int ubus_open_socket(const char *path)
{
	struct sockaddr_un sun = {.sun_family = AF_UNIX};
	int fd;

	if (!path)
		path = UBUS_UNIX_SOCKET;
	if (strlen(path) >= sizeof(sun.sun_path)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	strcpy(sun.sun_path, path);
	fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	if (connect(fd, (struct sockaddr *)&sun, sizeof(sun)) < 0) {
		int e = errno;

		close(fd);
		errno = e;
		return -1;
	}
	return fd;
}

/* HELLO: header with our id in the peer field, then an (empty) body. */
static int ubus_read_hello(int fd, uint32_t *raw_id)
{
	uint8_t hdr[UBUS_FRAME_HDR_LEN];
	size_t flen;

	if (read_full(fd, hdr, sizeof(hdr)) < 0)
		return -1;
	flen = ubus_wire_frame_len(hdr);
	if (hdr[0] != 0 || hdr[1] != UBUS_MSG_HELLO || !flen)
		return -1;
	for (size_t left = flen - sizeof(hdr); left > 0;) {
		uint8_t junk[256];
		size_t n = left < sizeof(junk) ? left : sizeof(junk);

		if (read_full(fd, junk, n) < 0)
			return -1;
		left -= n;
	}
	memcpy(raw_id, hdr + 4, sizeof(*raw_id));
	return 0;
}

static int ubus_attach_socket(struct ubus_context *ctx, const char *path)
{
	uint32_t raw_id;
	int fd = ubus_open_socket(path);

	if (fd < 0)
		return UBUS_STATUS_CONNECTION_FAILED;
	if (ubus_read_hello(fd, &raw_id) < 0) {
		close(fd);
		return UBUS_STATUS_UNKNOWN_ERROR;
	}
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	ctx->sock.fd = fd;
	ctx->sock.eof = false;
	ctx->sock.error = false;
	/* kept as received, like the platform library */
	ctx->local_id = raw_id;
	ubus_wire_reader_reset(ctx->rd);
	ctx->lost_registered = false;
	return 0;
}

static int ubus_cmp_id(const void *k1, const void *k2, void *ptr)
{
	uint32_t a = *(const uint32_t *)k1, b = *(const uint32_t *)k2;

	(void)ptr;
	return a < b ? -1 : a > b;
}

int ubus_connect_ctx(struct ubus_context *ctx, const char *path)
{
	memset(ctx, 0, sizeof(*ctx));
	uloop_init();
	ctx->sock.fd = -1;
	ctx->sock.cb = ubus_handle_data;
	ctx->connection_lost = ubus_default_connection_lost;
	ctx->pending_timer.cb = ubus_pending_timer_cb;
	INIT_LIST_HEAD(&ctx->requests);
	INIT_LIST_HEAD(&ctx->pending);
	INIT_LIST_HEAD(&ctx->auto_subscribers);
	avl_init(&ctx->objects, ubus_cmp_id, false, NULL);
	ctx->rd = malloc(sizeof(*ctx->rd));
	if (!ctx->rd)
		return -1;
	ubus_wire_reader_init(ctx->rd);
	if (blob_buf_init(&ctx->buf, 0) < 0 || ubus_attach_socket(ctx, path) != 0) {
		blob_buf_free(&ctx->buf);
		free(ctx->rd);
		ctx->rd = NULL;
		return -1;
	}
	return 0;
}

struct ubus_context *ubus_connect(const char *path)
{
	struct ubus_context *ctx = calloc(1, sizeof(*ctx));

	if (!ctx)
		return NULL;
	if (ubus_connect_ctx(ctx, path) != 0) {
		free(ctx);
		return NULL;
	}
	return ctx;
}

static void ubus_drop_socket(struct ubus_context *ctx)
{
	if (ctx->sock.registered)
		uloop_fd_delete(&ctx->sock);
	if (ctx->sock.fd >= 0)
		close(ctx->sock.fd);
	ctx->sock.fd = -1;
	if (ctx->rd)
		ubus_wire_reader_reset(ctx->rd);
}

int ubus_reconnect(struct ubus_context *ctx, const char *path)
{
	struct ubus_object *obj, *tmp;
	struct ubus_object **objs = NULL;
	size_t n = 0, cap = 0;
	int ret;

	ubus_drop_socket(ctx);
	ret = ubus_attach_socket(ctx, path);
	if (ret) {
		ctx->sock.eof = true;
		return ret;
	}

	/* every object comes back with a new id; signatures are sent again */
	avl_for_each_element(&ctx->objects, obj, avl)
	{
		if (obj->type)
			obj->type->id = 0;
	}
	avl_for_each_element_safe(&ctx->objects, obj, avl, tmp)
	{
		avl_delete(&ctx->objects, &obj->avl);
		if (n == cap) {
			size_t ncap = cap ? cap * 2 : 16;
			struct ubus_object **no = realloc(objs, ncap * sizeof(*objs));

			if (!no) {
				/* not re-added: the owner sees id 0 and may add it again */
				obj->id = 0;
				ret = UBUS_STATUS_UNKNOWN_ERROR;
				continue;
			}
			objs = no;
			cap = ncap;
		}
		objs[n++] = obj;
	}
	for (size_t i = 0; i < n; i++) {
		int r = ubus_add_object(ctx, objs[i]);

		if (r) {
			/* gone from this context: an old id would make its owner try to
			 * remove it by that id and never add it again */
			objs[i]->id = 0;
			if (!ret)
				ret = r;
		}
	}
	free(objs);
	return ret;
}

void ubus_shutdown(struct ubus_context *ctx)
{
	ubus_drop_socket(ctx);
	ubus_drop_pending(ctx);
	if (ctx->rd) {
		ubus_wire_reader_reset(ctx->rd);
		free(ctx->rd);
		ctx->rd = NULL;
	}
	free(ctx->cbuf);
	ctx->cbuf = NULL;
	ctx->clen = ctx->ccap = 0;
	blob_buf_free(&ctx->buf);
}

void ubus_free(struct ubus_context *ctx)
{
	if (!ctx)
		return;
	ubus_shutdown(ctx);
	free(ctx);
}
