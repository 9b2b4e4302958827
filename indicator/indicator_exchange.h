#pragma once

/* The Indicator's side of the Internet-state exchange with the other mesh
 * nodes: the messenger's owner callbacks, the device list's change callback,
 * the direct request through zmpcli, and the two timers that send, request
 * and time out the state. */

#include "indicator/indicator.h"
#include "mesh/zmp_client.h"

struct dev_event;

/* Delays of the exchange (ms). */
inline constexpr int NET_STATUS_RESEND_MS = 5000; /* after an error or a device change */
/* a main AP repeats its state, a satellite takes it again */
inline constexpr int NET_STATUS_REPEAT_MS = 100000;
inline constexpr int NET_STATUS_REQUEST_MS = 3000; /* a satellite asks again */
/* failed tries in a row wait 5 s, doubling up to this */
inline constexpr int NET_STATUS_RETRY_MAX_MS = 60000;
inline constexpr int DEVLIST_RETRY_MS = 1000;        /* the device list could not be made */
inline constexpr int DEVLIST_NOTIFY_STEP_MS = 10000; /* targeted notifications, per k */

/* The direct request to the main AP. */
inline constexpr const char *ZMP_OP_INET_REQUEST = "0xc442";
/* A child that never answers must not keep the client busy for good. */
inline constexpr int ZMP_DIRECT_TIMEOUT_S = 30;

/* MESSENGER owner callbacks; owner is the Indicator. */
LV_EXPORT bool indicator_get_inet(void *owner);
LV_EXPORT void indicator_set_inet(void *owner, bool up);
LV_EXPORT void indicator_notify_done(void *owner, int code);
/* The end of a request: a satellite asks again later after each failure. */
void indicator_request_done(void *owner, int code);

/* Sends this node's state to all satellites (target null) or one device;
 * only the main AP sends (0 from any other role). The messenger's result, 1
 * without one. */
LV_EXPORT int notify_inet(struct indicator *ind, bool up, const char *target);
LV_EXPORT int msger_notify_inet(struct indicator *ind, bool up, const char *target);
LV_EXPORT void msger_request_inet(struct indicator *ind);

LV_EXPORT void net_status_timeout_cb(struct uloop_timeout *t);
LV_EXPORT void devlist_timeout_cb(struct uloop_timeout *t);
/* Callback of refresh_timer: every 100 s while running. */
void refresh_timeout_cb(struct uloop_timeout *t);
/* The delay of the next try after this many failures in a row (>= 1). */
int retry_delay_ms(int failures);
/* The device list's on_change; always 0. */
LV_EXPORT int dev_update_cb(struct dev_event *event, void *owner);

/* After an Internet detection result: on a main AP whose first result since
 * start (or since it became the main AP) it is, the state is sent to the mesh
 * as a change would be. */
void pass_on_first_result(struct indicator *ind);

/* The client's callbacks; zmpcli_finished_cb with a non-zero code (-1 from
 * set_connectivity) sends the direct request. */
LV_EXPORT void zmpcli_data_cb(struct zmp_client *client, struct blob_attr *msg);
LV_EXPORT void zmpcli_finished_cb(struct zmp_client *client, int code);
