#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libubox/uloop.h>
}

#include "detect/detector.h"
#include "detect/dt_stats.h"
#include "probe/dns_query.h"

/* The Internet detector: does this node itself reach the Internet? One check
 * is one DNS probe to the WAN's nameservers, a success an answer holding a
 * public IPv4 address. Checks come from its triggers (its own file trigger on
 * the resolver file, plus the one its owner attaches), from its owner, and
 * from a change of the default gateway's MAC address. On success it also sends
 * the bus event "lv.online" and records in /tmp/once_online that the node has
 * been online since it started. */

enum : int {
	NET_DT_GW_CHECK_MS = 10000,
	NET_DT_RESOLV_DELAY_S = 3, /* the file trigger's delay after a resolver change */
	NET_DT_MAC_LEN = 17,
};

/* What asked for the check in flight; it names the cause of a time-out. */
enum : int {
	NET_ORIGIN_OTHER = 0,
	NET_ORIGIN_TRAFFIC, /* the forwarding counters saw the traffic stall */
	NET_ORIGIN_GATEWAY, /* the default gateway's MAC changed */
};

struct net_detector {
	struct detector head;   /* must stay first */
	struct DNS_QUERY query; /* embedded, set up once at allocation */
	unsigned char running;
	int last_result;                 /* DT_UNKNOWN after start */
	char gw_mac[NET_DT_MAC_LEN + 1]; /* as last seen; empty after start */
	struct uloop_timeout gw_timer;
	struct dt_stats stats;
	int origin; /* NET_ORIGIN_* of the check in flight */
	int asking; /* NET_ORIGIN_* of a detect_net the detector makes itself */
};

static_assert(std::is_standard_layout_v<net_detector>);
static_assert(offsetof(net_detector, head) == 0);

/* Mirrors the last value written to /tmp/once_online; 0 at process start. */
LV_EXPORT unsigned char g_once_online;

/* A stopped detector with its file trigger, or null (logged). */
LV_EXPORT struct detector *net_detector_alloc(dt_result_cb on_result);
LV_EXPORT void net_dt_start(struct detector *dt, void *owner);
LV_EXPORT void net_dt_stop(struct detector *dt);
/* 0 while a check is under way, -1 when none could be started (nothing
 * reported), -2 when it failed at once (DT_FAILED reported). */
LV_EXPORT int detect_net(struct detector *dt);
LV_EXPORT void net_dt_free(struct detector *dt);
LV_EXPORT void set_detection_result(struct detector *dt, int result);
LV_EXPORT void net_query_done(struct QUERY *query);
LV_EXPORT void net_query_timeout(struct QUERY *query);
LV_EXPORT void default_gw_checking_cb(struct uloop_timeout *timer);
/* 0, or -1 when the file cannot be written (g_once_online unchanged). */
LV_EXPORT int write_once_online_file(int value);
/* The bus status: 10 without a connection, 5 for server 0 (no event sent).
 * server in network byte order; the event carries it in host order. */
LV_EXPORT int send_event_online(int status, uint32_t server);

/* Why a result that is no success came, from the probe's last run. */
diag_cause net_dt_cause(const struct net_detector *nd, int result);
