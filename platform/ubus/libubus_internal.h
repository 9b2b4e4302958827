/* Internal interface between the parts of the bus client library. */
#ifndef LIBUBUS_INTERNAL_H
#define LIBUBUS_INTERNAL_H

#include "libubus.h"
#include "ubus_wire.h"

/* Send one frame (header + body); fd >= 0 rides along and is closed. 0 / -1. */
int ubus_send_msg(struct ubus_context *ctx, uint32_t seq, struct blob_attr *msg, int type,
                  uint32_t peer, int fd);

/* Hold back outgoing frames until the matching uncork (nests). */
void ubus_cork(struct ubus_context *ctx);
void ubus_uncork(struct ubus_context *ctx);

/* Write out held-back frames now. */
void ubus_cork_flush(struct ubus_context *ctx);

/* Clear the library's private message buffer. */
void ubus_buf_reset(struct ubus_context *ctx);

/* Zero req, give it the next seq and send msg. 0 or INVALID_ARGUMENT. */
int ubus_start_request(struct ubus_context *ctx, struct ubus_request *req, struct blob_attr *msg,
                       int type, uint32_t peer, int fd);

/* Final answer for a request: unlink, store, run callbacks. */
void ubus_req_complete(struct ubus_request *req, int status);

/* Our object with that id, or NULL. */
struct ubus_object *ubus_find_object(struct ubus_context *ctx, uint32_t id);

/* The one method of event-handler and of subscriber objects (any name). */
extern const struct ubus_method ubus_event_method;
extern const struct ubus_method ubus_subscriber_method;

/* INVOKE / NOTIFY / UNSUBSCRIBE addressed to one of our objects. */
void ubus_process_obj_msg(struct ubus_context *ctx, const struct ubus_msghdr *hdr,
                          struct blob_attr *body, int fd);

/* Dispatch the messages queued while a synchronous call was waiting. */
void ubus_process_pending(struct ubus_context *ctx);

/* Free the queued messages without dispatching them. */
void ubus_drop_pending(struct ubus_context *ctx);

/* uloop callbacks of the socket and of the pending-message timer. */
void ubus_handle_data(struct uloop_fd *u, unsigned int events);
void ubus_pending_timer_cb(struct uloop_timeout *t);

/* Read what is available and dispatch every complete frame (drain: until the
 * socket is empty). -1 once the connection is gone. */
int ubus_pump(struct ubus_context *ctx, bool drain);

/* DATA / STATUS answering one of our requests. */
void ubus_process_req_msg(struct ubus_context *ctx, const struct ubus_msghdr *hdr,
                          struct blob_attr *body, int fd);

/* Take req off the request list. */
void ubus_req_unlink(struct ubus_request *req);

/* The daemon is gone: fail asynchronous requests, tell the owner. */
void ubus_connection_lost(struct ubus_context *ctx);

#endif
