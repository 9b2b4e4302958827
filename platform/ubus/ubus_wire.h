/* Frame parsing shared by the client library and the bus daemon. Both sides
 * read untrusted bytes, so every attribute is bounds- and shape-checked here. */
#ifndef UBUS_WIRE_H
#define UBUS_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <libubox/blob.h>
#include "ubusmsg.h"
#include "ubus_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UBUS_FRAME_HDR_LEN (sizeof(struct ubus_msghdr) + sizeof(struct blob_attr))

/* Frame length (header + padded body) announced by the first 12 bytes, or 0
 * when the body length is invalid (below 4 or above the message limit). */
size_t ubus_wire_frame_len(const uint8_t *frame);

/* Decode the header of a frame into host byte order. */
void ubus_wire_get_hdr(const uint8_t *frame, struct ubus_msghdr *hdr);

/* Fill tb[UBUS_ATTR_MAX] from a body. Attributes are matched by id, the last
 * one wins, unknown ids are ignored and a wrongly shaped one counts as absent.
 * Parsing stops at the first child that does not fit in the body. */
void ubus_wire_parse(const struct blob_attr *body, struct blob_attr **tb);

/* Room for the one descriptor a frame may carry. */
union ubus_wire_fdbuf {
	char buf[CMSG_SPACE(sizeof(int))];
	struct cmsghdr align;
};

/* Attach fd (when >= 0) to mh as SCM_RIGHTS, using cm as control space. */
void ubus_wire_attach_fd(struct msghdr *mh, union ubus_wire_fdbuf *cm, int fd);

/* A connection's incoming bytes, cut into frames, each with the descriptor
 * that was sent along with it. */
struct ubus_wire_reader {
	uint8_t *buf;
	size_t len; /* the front frame, then at most a header of the next one */
	size_t cap;
	int fd;      /* descriptor of the front frame, or -1 */
	int next_fd; /* descriptor of the frame after it, or -1 */
};

void ubus_wire_reader_init(struct ubus_wire_reader *r);

/* Empty the reader: held descriptors are closed, the buffer is freed. */
void ubus_wire_reader_reset(struct ubus_wire_reader *r);

/* Length of the complete frame at the front, 0 while it is incomplete, -1
 * when its header announces an invalid length (the stream is out of step). */
ssize_t ubus_wire_reader_frame(const struct ubus_wire_reader *r);

/* One read from sock, only while the front frame is incomplete. 2: got all it
 * asked for (more may be waiting), 1: got less, 0: nothing to read now, -1:
 * connection closed or failed, or no memory. */
int ubus_wire_reader_fill(struct ubus_wire_reader *r, int sock);

/* Hand over the front frame's descriptor (-1 if none); the caller owns it. */
int ubus_wire_reader_take_fd(struct ubus_wire_reader *r);

/* Discard the complete front frame of flen bytes; the next one moves up. */
void ubus_wire_reader_drop(struct ubus_wire_reader *r, size_t flen);

#ifdef __cplusplus
}
#endif

#endif
