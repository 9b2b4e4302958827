#pragma once

/* Why the connectivity state is what it is: one word from a fixed list,
 * answered by the bus object "lv.diag" and carried by "lv.diag.change".
 * The README's table of causes lists the same words with what to check. */

#include <cstdint>

enum diag_cause : uint8_t {
	DIAG_NONE = 0, /* not known (a detector's last result was a success) */
	/* no evaluation yet, or a node that has no main AP to ask */
	DIAG_STARTING,
	DIAG_NOT_BOUND,
	DIAG_AP_ROLE,
	/* the link detection needs is down */
	DIAG_WAN_LINK_DOWN,
	DIAG_LAN_LINK_DOWN,
	/* this node's own Internet check */
	DIAG_NO_NAMESERVER,
	DIAG_DNS_TIMEOUT,
	DIAG_DNS_ERROR,
	DIAG_DNS_NON_PUBLIC_ANSWER,
	DIAG_TRAFFIC_STALLED,
	DIAG_GATEWAY_CHANGED,
	/* a satellite and its main AP */
	DIAG_MAIN_AP_NOT_FOUND,
	DIAG_MAIN_AP_UNREACHABLE,
	DIAG_MAIN_AP_LOST_LONG,
	DIAG_MAIN_AP_SILENT,
	DIAG_MAIN_AP_OFFLINE,
	/* online */
	DIAG_DNS_PUBLIC_ANSWER,
	DIAG_MAIN_AP_ONLINE,
	DIAG_CAUSES
};

/* The word of a cause ("wan-link-down", ...); "unknown" out of range. */
const char *diag_cause_name(int cause);
