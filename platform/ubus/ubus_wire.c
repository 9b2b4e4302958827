#include "ubus_wire.h"

#include <arpa/inet.h>
#include <string.h>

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
