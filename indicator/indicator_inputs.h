#pragma once

/* What the Indicator learns from /tmp/work_mode, /tmp/group-info,
 * /tmp/is_binded and the bus event "network.device.link", and how it then
 * chooses, starts and stops its detectors. */

#include <cstdint>

#include "indicator/indicator.h"

/* File-watch callback for "work_mode", "is_binded" and "group-info" in /tmp;
 * priv is the Indicator. */
LV_EXPORT int file_changed_cb(const char *dir, const char *name, uint32_t mask, void *priv);
/* Re-reads /tmp/work_mode and applies role, main-AP MAC and network type. */
LV_EXPORT void update_work_mode(struct indicator *ind);
/* true when the role changed */
LV_EXPORT bool set_role(struct indicator *ind, node_role role);
/* true when the network type changed */
LV_EXPORT bool set_net_type(struct indicator *ind, node_role type);
LV_EXPORT void set_mode(struct indicator *ind, node_mode mode);
/* Picks the detector (and the Internet detector's trigger) for the current
 * role, mode and links, and starts it; restart stops the active one first. */
LV_EXPORT void update_detection(struct indicator *ind, bool restart);
/* Handler of the bus event "network.device.link". */
LV_EXPORT void link_event_cb(struct ubus_context *ctx, struct ubus_event_handler *ev,
                             const char *type, struct blob_attr *msg);
