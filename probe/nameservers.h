#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "core/export.h"

/* Where the DNS probe sends each attempt: the IPv4 nameservers of the WAN's
 * resolver file, asked in turn, or the node's own LAN address when the WAN
 * is DS-Lite. The table is read when the first probe is set up and again
 * whenever the file's content changes. Event-loop thread only. */

enum : int { NS_MAX = 10 };

LV_EXPORT const char DIR_TMP[];          /* "/tmp" */
LV_EXPORT const char FILE_RESOLV_CONF[]; /* "resolv.conf.auto", in DIR_TMP */

/* Entries 0 .. ns_count-1 are valid (network order); all 0.0.0.0 at start. */
extern uint32_t nameservers[NS_MAX];
extern int ns_count;
/* Server of the next attempt; -1 after every successful read of the file.
 * Shared by all probes and never reset when a query starts. */
extern int ns_index;
/* Registration on the resolver file, or null. */
extern void *ns_watch;

/* Reads the resolver file and watches it (content changes only). 1 when the
 * file was read, 0 when it could not be opened (logged; table unchanged). */
LV_EXPORT int ns_init(void);
/* Takes up to NS_MAX IPv4 "nameserver" lines; when none, the table stays. */
LV_EXPORT void parse_ns(FILE *file);
/* Drops the watch on the resolver file; the table stays. */
void ns_stop(void);
/* The server of an attempt into *address (network order); false when there
 * is none (DS-Lite without a LAN address). */
bool ns_get_server(uint32_t *address);
/* Moves on to the next nameserver, after a failed attempt. */
void ns_advance(void);

/* True when uci network.wan.wan_type begins with "dslite"; read afresh. */
LV_EXPORT bool lv_check_wan_dslite(void);
/* IPv4 address of br-lan into *address (network order): 0, or -1 (logged). */
LV_EXPORT int lv_get_lan_ip(uint32_t *address);
