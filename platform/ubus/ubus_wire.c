#include "ubus_wire.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* A reader's buffer grows with the frame it holds and shrinks back to this
 * once a bigger frame is gone. */
#define UBUS_WIRE_READER_MIN  256
#define UBUS_WIRE_READER_KEEP 65536

size_t ubus_wire_frame_len(const uint8_t *frame)
{
	uint32_t w;

	memcpy(&w, frame + sizeof(struct ubus_msghdr), sizeof(w));
	w = ntohl(w) & BLOB_ATTR_LEN_MASK;
	if (w < sizeof(struct blob_attr))
		return 0;
	w = (w + BLOB_ATTR_ALIGN - 1) & ~(uint32_t)(BLOB_ATTR_ALIGN - 1);
	if (w > UBUS_MAX_MSGLEN)
		return 0;
	return sizeof(struct ubus_msghdr) + w;
}

void ubus_wire_get_hdr(const uint8_t *frame, struct ubus_msghdr *hdr)
{
	uint16_t seq;
	uint32_t peer;

	hdr->version = frame[0];
	hdr->type = frame[1];
	memcpy(&seq, frame + 2, sizeof(seq));
	memcpy(&peer, frame + 4, sizeof(peer));
	hdr->seq = ntohs(seq);
	hdr->peer = ntohl(peer);
}

static bool shape_ok(unsigned int id, const struct blob_attr *a)
{
	size_t len = blob_len(a);
	const char *s = blob_data(a);

	switch (id) {
	case UBUS_ATTR_STATUS:
	case UBUS_ATTR_OBJID:
	case UBUS_ATTR_OBJTYPE:
	case UBUS_ATTR_TARGET:
		return len == 4;
	case UBUS_ATTR_ACTIVE:
	case UBUS_ATTR_NO_REPLY:
		return len == 1;
	case UBUS_ATTR_OBJPATH:
	case UBUS_ATTR_METHOD:
	case UBUS_ATTR_USER:
	case UBUS_ATTR_GROUP:
		return len > 0 && s[len - 1] == '\0';
	default:
		return true;
	}
}

void ubus_wire_parse(const struct blob_attr *body, struct blob_attr **tb)
{
	const uint8_t *p = blob_data(body);
	size_t rem = blob_len(body);

	memset(tb, 0, sizeof(*tb) * UBUS_ATTR_MAX);
	while (rem >= sizeof(struct blob_attr)) {
		struct blob_attr *a = (struct blob_attr *)(uintptr_t)p;
		size_t raw = blob_raw_len(a);
		size_t pad = blob_pad_len(a);
		unsigned int id = blob_id(a);

		if (raw < sizeof(struct blob_attr) || raw > rem)
			break;
		if (id > UBUS_ATTR_UNSPEC && id < UBUS_ATTR_MAX && !blob_is_extended(a))
			tb[id] = shape_ok(id, a) ? a : NULL;
		if (pad >= rem)
			break;
		p += pad;
		rem -= pad;
	}
}

void ubus_wire_attach_fd(struct msghdr *mh, union ubus_wire_fdbuf *cm, int fd)
{
	struct cmsghdr *c;

	if (fd < 0)
		return;
	memset(cm, 0, sizeof(*cm));
	mh->msg_control = cm->buf;
	mh->msg_controllen = sizeof(cm->buf);
	c = CMSG_FIRSTHDR(mh);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	c->cmsg_len = CMSG_LEN(sizeof(int));
	memcpy(CMSG_DATA(c), &fd, sizeof(int));
}

void ubus_wire_reader_init(struct ubus_wire_reader *r)
{
	memset(r, 0, sizeof(*r));
	r->fd = r->next_fd = -1;
}

void ubus_wire_reader_reset(struct ubus_wire_reader *r)
{
	if (r->fd >= 0)
		close(r->fd);
	if (r->next_fd >= 0)
		close(r->next_fd);
	free(r->buf);
	ubus_wire_reader_init(r);
}

ssize_t ubus_wire_reader_frame(const struct ubus_wire_reader *r)
{
	size_t flen;

	if (r->len < UBUS_FRAME_HDR_LEN)
		return 0;
	flen = ubus_wire_frame_len(r->buf);
	if (!flen)
		return -1;
	return r->len >= flen ? (ssize_t)flen : 0;
}

static bool reader_reserve(struct ubus_wire_reader *r, size_t need)
{
	size_t cap = r->cap ? r->cap : UBUS_WIRE_READER_MIN;
	uint8_t *nb;

	while (cap < need)
		cap *= 2;
	if (cap == r->cap)
		return true;
	nb = realloc(r->buf, cap);
	if (!nb)
		return false;
	r->buf = nb;
	r->cap = cap;
	return true;
}

/* The kernel hands a descriptor out with the read that reaches the first
 * byte it was sent with, and a sender attaches it to a frame's first bytes.
 * Each read therefore asks for no more than the rest of the front frame plus
 * the next frame's header: at most one frame starts inside it, and a
 * descriptor it brings belongs to the frame holding its last byte. Bigger
 * reads would leave it open which of several frames the descriptor came
 * with. */
int ubus_wire_reader_fill(struct ubus_wire_reader *r, int sock)
{
	union {
		char buf[CMSG_SPACE(sizeof(int) * 4)];
		struct cmsghdr align;
	} cm;
	struct iovec iov;
	struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1};
	size_t flen = 0, end = UBUS_FRAME_HDR_LEN;
	ssize_t n;
	int fd = -1;

	if (r->len >= UBUS_FRAME_HDR_LEN) {
		flen = ubus_wire_frame_len(r->buf);
		if (!flen)
			return -1;
		if (r->len >= flen)
			return 1;
		end = flen + UBUS_FRAME_HDR_LEN;
	}
	if (!reader_reserve(r, end))
		return -1;
	iov.iov_base = r->buf + r->len;
	iov.iov_len = end - r->len;
	mh.msg_control = cm.buf;
	mh.msg_controllen = sizeof(cm.buf);
	do {
		n = recvmsg(sock, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
	} while (n < 0 && errno == EINTR);
	if (n < 0)
		return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
	if (n == 0)
		return -1;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
		    c->cmsg_len < CMSG_LEN(0))
			continue;
		for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); i++) {
			int rfd;

			memcpy(&rfd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
			if (fd < 0)
				fd = rfd;
			else
				close(rfd);
		}
	}
	r->len += (size_t)n;
	if (fd >= 0) {
		int *slot = flen && r->len > flen ? &r->next_fd : &r->fd;

		/* one descriptor per frame: a second one is not passed on */
		if (*slot >= 0)
			close(fd);
		else
			*slot = fd;
	}
	return (size_t)n == iov.iov_len ? 2 : 1;
}

int ubus_wire_reader_take_fd(struct ubus_wire_reader *r)
{
	int fd = r->fd;

	r->fd = -1;
	return fd;
}

void ubus_wire_reader_drop(struct ubus_wire_reader *r, size_t flen)
{
	if (r->fd >= 0)
		close(r->fd);
	r->fd = r->next_fd;
	r->next_fd = -1;
	r->len -= flen;
	memmove(r->buf, r->buf + flen, r->len);
	if (r->cap > UBUS_WIRE_READER_KEEP) {
		uint8_t *nb = realloc(r->buf, UBUS_WIRE_READER_KEEP);

		if (nb) {
			r->buf = nb;
			r->cap = UBUS_WIRE_READER_KEEP;
		}
	}
}
