/* Bus daemon: client connections, framing, output queues and monitoring. */
#include "ubusd_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#define UBUSD_CORK_LIMIT       65536
#define UBUSD_READS_PER_WAKEUP 64
/* Answers the daemon owes a client (statuses, lookups) may go past the queue
 * limit, up to this much; a client that lets that much pile up is not
 * reading and is dropped. */
#define UBUSD_HARD_QUEUE_LIMIT (16 * UBUS_MAX_MSGLEN)
/* A client's unsent output is capped at one message of the largest size the
 * protocol allows (the limit is on the body; the header comes on top). */
#define UBUSD_QUEUE_LIMIT (sizeof(struct ubus_msghdr) + UBUS_MAX_MSGLEN)

struct ubusd_tx {
	struct list_head list;
	size_t len;
	size_t off;
	int fd;
	uint8_t data[];
};

struct avl_tree g_ubusd_clients;
static LIST_HEAD(g_closing);
static LIST_HEAD(g_monitors);
/* While one client's input is handled, output is only queued and then
 * written once per destination: fewer writes, fewer wake-ups. */
static bool g_cork;
static LIST_HEAD(g_dirty);
static struct blob_buf g_mbuf;
static bool g_ready;

int ubusd_cmp_id(const void *k1, const void *k2, void *ptr)
{
	uint32_t a = *(const uint32_t *)k1, b = *(const uint32_t *)k2;

	(void)ptr;
	return a < b ? -1 : a > b;
}

void ubusd_init(void)
{
	if (g_ready)
		return;
	g_ready = true;
	avl_init(&g_ubusd_clients, ubusd_cmp_id, false, NULL);
	ubusd_obj_init();
}

static bool g_sequential;
static uint32_t g_next_id = UBUS_SYSTEM_OBJECT_MAX;

void ubusd_use_sequential_ids(void)
{
	g_sequential = true;
}

uint32_t ubusd_new_id(struct avl_tree *tree)
{
	static uint32_t cache[64];
	static size_t left;

	while (g_sequential) {
		uint32_t id = g_next_id++;

		if (id >= UBUS_SYSTEM_OBJECT_MAX && !avl_find(tree, &id))
			return id;
	}
	for (;;) {
		uint32_t id;

		if (!left) {
			if (getrandom(cache, sizeof(cache), 0) != (ssize_t)sizeof(cache)) {
				/* no entropy source: still unique, just predictable */
				static uint32_t fallback = 0x5eed0000;

				for (size_t i = 0; i < 64; i++)
					cache[i] = (fallback += 0x9e3779b9u);
			}
			left = 64;
		}
		id = cache[--left];
		if (id < UBUS_SYSTEM_OBJECT_MAX)
			continue;
		if (!avl_find(tree, &id))
			return id;
	}
}

/* ---- output ---- */

static void ubusd_monitor_copy(struct ubusd_client *cl, const struct ubus_msghdr *hdr,
                               const struct blob_attr *body, bool send);

static void ubusd_flush(struct ubusd_client *cl);

static void ubusd_update_poll(struct ubusd_client *cl)
{
	unsigned int flags = ULOOP_READ | (list_empty(&cl->tx) ? 0 : ULOOP_WRITE);

	if (cl->sock.registered && cl->sock.flags != flags)
		uloop_fd_add(&cl->sock, flags);
}

static ssize_t ubusd_sendmsg(int sock, struct iovec *iov, int n, int fd)
{
	union ubus_wire_fdbuf cm;
	struct msghdr mh = {.msg_iov = iov, .msg_iovlen = (size_t)n};
	ssize_t r;

	ubus_wire_attach_fd(&mh, &cm, fd);
	do {
		r = sendmsg(sock, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
	} while (r < 0 && errno == EINTR);
	return r;
}

/* ---- sending: what the socket takes now ---- */

/* Bytes written, or -1 when the client broke (it is dropped). */
static ssize_t frame_write(struct ubusd_client *cl, struct iovec *iov, int fd)
{
	ssize_t n = ubusd_sendmsg(cl->sock.fd, iov, 2, fd);

	if (n >= 0)
		return n;
	if (errno == EAGAIN || errno == EWOULDBLOCK)
		return 0;
	ubusd_client_drop(cl);
	return -1;
}

/* ---- admission: whether a message may wait in a client's queue ---- */

/* A client that reads nothing is not allowed to pin unbounded memory: what
 * does not fit under the limit is refused. */
static int admit_refusable(struct ubusd_client *cl, size_t len)
{
	return cl->tx_bytes + len > UBUSD_QUEUE_LIMIT ? UBUS_STATUS_NO_MEMORY : 0;
}

/* Answers the daemon owes go past the limit; a client that lets even those
 * pile up is dropped. */
static int admit_owed(struct ubusd_client *cl, size_t len)
{
	if (cl->tx_bytes + len <= UBUSD_HARD_QUEUE_LIMIT)
		return 0;
	ubusd_client_drop(cl);
	return UBUS_STATUS_NO_DATA;
}

/* ---- queueing: the part the socket did not take ---- */

/* Queues iov after its first done bytes; takes *fd when none of the frame went
 * out yet (a descriptor travels with the first bytes). */
static int queue_add(struct ubusd_client *cl, const struct iovec *iov, size_t done, int *fd)
{
	size_t total = iov[0].iov_len + iov[1].iov_len;
	struct ubusd_tx *tx = malloc(sizeof(*tx) + total - done);

	if (!tx) {
		if (!done)
			return UBUS_STATUS_NO_MEMORY;
		/* half a frame on the wire cannot be taken back */
		ubusd_client_drop(cl);
		return UBUS_STATUS_NO_DATA;
	}
	tx->len = total - done;
	tx->off = 0;
	tx->fd = done ? -1 : *fd;
	if (!done)
		*fd = -1;
	for (size_t skip = done, pos = 0, i = 0; i < 2; i++) {
		size_t l = iov[i].iov_len;
		size_t s = skip < l ? skip : l;

		memcpy(tx->data + pos, (const uint8_t *)iov[i].iov_base + s, l - s);
		pos += l - s;
		skip -= s;
	}
	list_add_tail(&tx->list, &cl->tx);
	cl->tx_bytes += tx->len;
	if (g_cork) {
		if (list_empty(&cl->dirty))
			list_add_tail(&cl->dirty, &g_dirty);
		/* held-back output must not run into the queue limit */
		if (cl->tx_bytes > UBUSD_CORK_LIMIT)
			ubusd_flush(cl);
	} else {
		ubusd_update_poll(cl);
	}
	return 0;
}

typedef int (*ubusd_admit_fn)(struct ubusd_client *cl, size_t len);

/* hdr in host order. Written now when nothing waits before it, the rest
 * queued if admit lets it. */
static int send_or_queue(struct ubusd_client *cl, const struct ubus_msghdr *hdr,
                         const struct blob_attr *body, int *fd, ubusd_admit_fn admit)
{
	struct ubus_msghdr wire = {
	        .version = 0,
	        .type = hdr->type,
	        .seq = htons(hdr->seq),
	        .peer = htonl(hdr->peer),
	};
	size_t blen = blob_pad_len(body), total = sizeof(wire) + blen, done = 0;
	struct iovec iov[2] = {
	        {.iov_base = &wire, .iov_len = sizeof(wire)},
	        {.iov_base = (void *)(uintptr_t)body, .iov_len = blen},
	};
	bool direct = list_empty(&cl->tx) && !g_cork;
	int ret;

	if (!list_empty(&g_monitors) && hdr->type != UBUS_MSG_MONITOR)
		ubusd_monitor_copy(cl, hdr, body, true);
	if (g_cork && !list_empty(&cl->tx) && cl->tx_bytes + total > UBUSD_QUEUE_LIMIT) {
		/* output only held back for batching has not been refused by the
		 * client yet: offer it before counting it against the cap */
		ubusd_flush(cl);
		if (cl->closing)
			return UBUS_STATUS_NO_DATA;
		direct = list_empty(&cl->tx);
	}
	if (direct) {
		ssize_t n = frame_write(cl, iov, *fd);

		if (n < 0)
			return UBUS_STATUS_NO_DATA;
		done = (size_t)n;
		if (done == total)
			return 0;
	}
	/* the rest of a frame already begun must follow it */
	if (!done && (ret = admit(cl, total)) != 0)
		return ret;
	return queue_add(cl, iov, done, fd);
}

static int send_msg(struct ubusd_client *cl, int type, uint16_t seq, uint32_t peer,
                    const struct blob_attr *body, int fd, ubusd_admit_fn admit)
{
	const struct ubus_msghdr hdr = {.type = (uint8_t)type, .seq = seq, .peer = peer};
	int ret;

	if (cl->closing)
		ret = UBUS_STATUS_NO_DATA;
	else if (blob_pad_len(body) > UBUS_MAX_MSGLEN)
		/* the receiver would take it for a broken stream */
		ret = UBUS_STATUS_INVALID_ARGUMENT;
	else
		ret = send_or_queue(cl, &hdr, body, &fd, admit);
	if (fd >= 0)
		close(fd);
	return ret;
}

int ubusd_send_frame(struct ubusd_client *cl, int type, uint16_t seq, uint32_t peer,
                     const struct blob_attr *body, int fd)
{
	return send_msg(cl, type, seq, peer, body, fd, admit_refusable);
}

int ubusd_send_answer(struct ubusd_client *cl, int type, uint16_t seq, uint32_t peer,
                      const struct blob_attr *body)
{
	return send_msg(cl, type, seq, peer, body, -1, admit_owed);
}

static void ubusd_flush(struct ubusd_client *cl)
{
	while (!list_empty(&cl->tx) && !cl->closing) {
		struct iovec iov[32];
		struct ubusd_tx *tx, *first = list_first_entry(&cl->tx, struct ubusd_tx, list);
		int n_iov = 0, fd = first->off ? -1 : first->fd;
		ssize_t n;

		/* a passed descriptor must start its own write */
		list_for_each_entry(tx, &cl->tx, list)
		{
			if (n_iov == 32 || (tx != first && tx->fd >= 0))
				break;
			iov[n_iov].iov_base = tx->data + tx->off;
			iov[n_iov].iov_len = tx->len - tx->off;
			n_iov++;
		}
		n = ubusd_sendmsg(cl->sock.fd, iov, n_iov, fd);
		if (n < 0) {
			if (errno != EAGAIN && errno != EWOULDBLOCK)
				ubusd_client_drop(cl);
			break;
		}
		if (fd >= 0) {
			close(fd);
			first->fd = -1;
		}
		cl->tx_bytes -= (size_t)n;
		while (n > 0) {
			size_t l;

			tx = list_first_entry(&cl->tx, struct ubusd_tx, list);
			l = tx->len - tx->off;
			if ((size_t)n < l) {
				tx->off += (size_t)n;
				break;
			}
			n -= (ssize_t)l;
			list_del(&tx->list);
			free(tx);
		}
		if (!list_empty(&cl->tx) && n_iov < 32 &&
		    list_first_entry(&cl->tx, struct ubusd_tx, list)->off)
			break; /* the socket is full */
	}
	if (!cl->closing)
		ubusd_update_poll(cl);
}

static void ubusd_uncork(void)
{
	g_cork = false;
	while (!list_empty(&g_dirty)) {
		struct ubusd_client *cl = list_first_entry(&g_dirty, struct ubusd_client, dirty);

		list_del_init(&cl->dirty);
		if (!cl->closing)
			ubusd_flush(cl);
	}
}

/* ---- monitoring ---- */

static void ubusd_monitor_copy(struct ubusd_client *cl, const struct ubus_msghdr *hdr,
                               const struct blob_attr *body, bool send)
{
	struct ubusd_client *m;

	blob_buf_init(&g_mbuf, 0);
	blob_put_u32(&g_mbuf, UBUS_MONITOR_CLIENT, cl->id);
	blob_put_u32(&g_mbuf, UBUS_MONITOR_PEER, hdr->peer);
	blob_put_u32(&g_mbuf, UBUS_MONITOR_SEQ, hdr->seq);
	blob_put_u32(&g_mbuf, UBUS_MONITOR_TYPE, hdr->type);
	blob_put_u8(&g_mbuf, UBUS_MONITOR_SEND, send);
	blob_put(&g_mbuf, UBUS_MONITOR_DATA, blob_data(body), (unsigned int)blob_len(body));
	list_for_each_entry(m, &g_monitors, monitor)
	        ubusd_send_frame(m, UBUS_MSG_MONITOR, m->monitor_seq++, 0, g_mbuf.head, -1);
}

int ubusd_monitor_call(struct ubusd_client *cl, const char *method)
{
	/* a monitor sees every call's data, whoever made it */
	if (cl->uid != 0 || cl->gid != 0)
		return UBUS_STATUS_PERMISSION_DENIED;
	if (!strcmp(method, "add")) {
		if (list_empty(&cl->monitor))
			list_add_tail(&cl->monitor, &g_monitors);
		return UBUS_STATUS_OK;
	}
	if (!strcmp(method, "remove")) {
		if (!list_empty(&cl->monitor))
			list_del_init(&cl->monitor);
		return UBUS_STATUS_OK;
	}
	return UBUS_STATUS_METHOD_NOT_FOUND;
}

/* ---- input ---- */

void ubusd_client_msg(struct ubusd_client *cl, const uint8_t *frame, size_t len, int fd)
{
	struct ubus_msghdr hdr;
	const struct blob_attr *body = (const struct blob_attr *)(frame + sizeof(hdr));

	if (len < UBUS_FRAME_HDR_LEN || ubus_wire_frame_len(frame) != len || cl->closing) {
		if (fd >= 0)
			close(fd);
		return;
	}
	ubus_wire_get_hdr(frame, &hdr);
	if (!list_empty(&g_monitors) && hdr.type != UBUS_MSG_MONITOR)
		ubusd_monitor_copy(cl, &hdr, body, false);
	ubusd_dispatch(cl, &hdr, (struct blob_attr *)(uintptr_t)body, fd);
}

void ubusd_client_read(struct ubusd_client *cl)
{
	bool outer = !g_cork;
	int reads = 0;

	g_cork = true;
	while (!cl->closing) {
		ssize_t flen = ubus_wire_reader_frame(&cl->rd);
		int r;

		if (flen > 0) {
			ubusd_client_msg(cl, cl->rd.buf, (size_t)flen,
			                 ubus_wire_reader_take_fd(&cl->rd));
			ubus_wire_reader_drop(&cl->rd, (size_t)flen);
			continue;
		}
		if (flen < 0) {
			ubusd_client_drop(cl);
			break;
		}
		/* the socket stays readable: other clients get their turn */
		if (reads++ == UBUSD_READS_PER_WAKEUP)
			break;
		r = ubus_wire_reader_fill(&cl->rd, cl->sock.fd);
		if (r < 0)
			ubusd_client_drop(cl);
		/* a short read drained the socket (or stopped at a descriptor); the
		 * loop reports any newer data */
		if (r <= 0 || (r == 1 && !ubus_wire_reader_frame(&cl->rd)))
			break;
	}
	if (outer)
		ubusd_uncork();
}

static void ubusd_client_cb(struct uloop_fd *u, unsigned int events)
{
	struct ubusd_client *cl = container_of(u, struct ubusd_client, sock);

	if (events & ULOOP_WRITE)
		ubusd_flush(cl);
	if (!cl->closing && (events & ULOOP_READ))
		ubusd_client_read(cl);
	if (!cl->closing && (u->error || (u->eof && !(events & ULOOP_READ))))
		ubusd_client_drop(cl);
	ubusd_reap();
}

/* ---- life cycle ---- */

static char *ubusd_name(bool user, unsigned int id)
{
	static unsigned int cached_id[2] = {(unsigned int)-1, (unsigned int)-1};
	static char cached[2][64];
	int k = user ? 0 : 1;

	if (cached_id[k] != id) {
		const char *name = NULL;

		if (user) {
			struct passwd *pw = getpwuid(id);

			name = pw ? pw->pw_name : NULL;
		} else {
			struct group *gr = getgrgid(id);

			name = gr ? gr->gr_name : NULL;
		}
		/* an unnamed id is still an identity: pass it on as a number */
		if (name)
			snprintf(cached[k], sizeof(cached[k]), "%s", name);
		else
			snprintf(cached[k], sizeof(cached[k]), "%u", id);
		cached_id[k] = id;
	}
	return strdup(cached[k]);
}

struct ubusd_client *ubusd_client_new(int fd, uid_t uid, gid_t gid)
{
	/* an empty body of its own: a monitor's copy of this frame is built in g_mbuf */
	struct blob_attr hello = {.id_len = htonl(sizeof(hello))};
	struct ubusd_client *cl;

	ubusd_init();
	cl = calloc(1, sizeof(*cl));
	if (!cl) {
		close(fd);
		return NULL;
	}
	cl->user = ubusd_name(true, uid);
	cl->group = ubusd_name(false, gid);
	if (!cl->user || !cl->group) {
		free(cl->user);
		free(cl->group);
		free(cl);
		close(fd);
		return NULL;
	}
	cl->uid = uid;
	cl->gid = gid;
	cl->sock.fd = fd;
	cl->sock.cb = ubusd_client_cb;
	ubus_wire_reader_init(&cl->rd);
	INIT_LIST_HEAD(&cl->objects);
	INIT_LIST_HEAD(&cl->monitor);
	INIT_LIST_HEAD(&cl->closing_list);
	INIT_LIST_HEAD(&cl->tx);
	INIT_LIST_HEAD(&cl->dirty);
	cl->id = ubusd_new_id(&g_ubusd_clients);
	cl->avl.key = &cl->id;
	avl_insert(&g_ubusd_clients, &cl->avl);
	uloop_fd_add(&cl->sock, ULOOP_READ);

	ubusd_send_frame(cl, UBUS_MSG_HELLO, 0, cl->id, &hello, -1);
	return cl;
}

void ubusd_client_drop(struct ubusd_client *cl)
{
	if (cl->closing)
		return;
	cl->closing = true;
	list_add_tail(&cl->closing_list, &g_closing);
	if (cl->sock.registered)
		uloop_fd_delete(&cl->sock);
}

static void ubusd_client_free(struct ubusd_client *cl)
{
	if (!list_empty(&cl->monitor))
		list_del_init(&cl->monitor);
	ubusd_client_free_objects(cl);
	if (!list_empty(&cl->dirty))
		list_del_init(&cl->dirty);
	avl_delete(&g_ubusd_clients, &cl->avl);
	while (!list_empty(&cl->tx)) {
		struct ubusd_tx *tx = list_first_entry(&cl->tx, struct ubusd_tx, list);

		list_del(&tx->list);
		if (tx->fd >= 0)
			close(tx->fd);
		free(tx);
	}
	ubus_wire_reader_reset(&cl->rd);
	close(cl->sock.fd);
	free(cl->user);
	free(cl->group);
	free(cl);
}

void ubusd_reap(void)
{
	/* freeing a client's objects notifies others, which may fail and queue
	 * more clients here; the loop takes those too */
	while (!list_empty(&g_closing)) {
		struct ubusd_client *cl =
		        list_first_entry(&g_closing, struct ubusd_client, closing_list);

		list_del_init(&cl->closing_list);
		ubusd_client_free(cl);
	}
}

void ubusd_reset(void)
{
	struct ubusd_client *cl, *tmp;

	if (!g_ready)
		return;
	avl_for_each_element_safe(&g_ubusd_clients, cl, avl, tmp) ubusd_client_drop(cl);
	ubusd_reap();
	ubusd_obj_reset();
	g_next_id = UBUS_SYSTEM_OBJECT_MAX;
	blob_buf_free(&g_mbuf);
	memset(&g_mbuf, 0, sizeof(g_mbuf));
}

int ubusd_listen(const char *path)
{
	struct sockaddr_un sun = {.sun_family = AF_UNIX};
	mode_t old;
	int fd;

	if (strlen(path) >= sizeof(sun.sun_path)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	strcpy(sun.sun_path, path);
	fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd < 0)
		return -1;
	unlink(path);
	old = umask(0111);
	if (bind(fd, (struct sockaddr *)&sun, sizeof(sun)) < 0 || listen(fd, SOMAXCONN) < 0) {
		int e = errno;

		umask(old);
		close(fd);
		errno = e;
		return -1;
	}
	umask(old);
	/* whatever umask the daemon was started with */
	chmod(path, 0666);
	return fd;
}
