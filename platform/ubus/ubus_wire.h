/* Frame parsing shared by the client library and the bus daemon. Both sides
 * read untrusted bytes, so every attribute is bounds- and shape-checked here. */
#ifndef UBUS_WIRE_H
#define UBUS_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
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

#ifdef __cplusplus
}
#endif

#endif
