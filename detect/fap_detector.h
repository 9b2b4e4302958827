#pragma once

#include <stdint.h>

extern "C" {
#include <libubox/list.h>
}

#include "core/export.h"
#include "detect/detector.h"
#include "detect/dt_stats.h"

struct PING_QUERY;

/* Is the mesh's main access point reachable? A satellite checks once a
 * second: Wi-Fi traffic above the speed threshold counts as alive; otherwise
 * the main AP, found by its MAC (cap_mac of /tmp/work_mode) in the ARP table,
 * is pinged; at the address last found for that MAC while its entry is
 * incomplete or failed. Successes are reported at once, failures from the
 * sixth in a row on. */

enum : int {
	FAP_MAX_QUERIES = 10,   /* echo probes the detector may hold */
	FAP_FAILURE_GRACE = 5,  /* failures in a row that are not reported yet */
	FAP_CHECK_INTERVAL = 1, /* seconds, slow and fast */
};
inline constexpr double FAP_SPEED_THRESHOLD = 3.0; /* Mbit/s */
inline constexpr const char *FAP_WIFI_PATTERN = "wifi*";

struct fap_detector {
	struct detector head; /* must stay first */
	unsigned char running;
	struct list_head queries; /* PING_QUERY records through their link */
	int max_queries;
	int last_result;
	int failures; /* consecutive results other than DT_SUCCEEDED */
	/* the main AP's MAC: points into cap_mac_buf, null when unknown (the
	 * work-mode reader's buffer is overwritten by its next call) */
	const char *cap_mac;
	char cap_mac_buf[18];
	/* the address last found for cap_mac (network order), 0 for none; it is
	 * pinged while the ARP table has no complete entry for the MAC, so that
	 * the kernel resolves the entry again (nothing else may) */
	uint32_t cap_addr;
	/* echo requests to the default gateway while no address is known for
	 * the MAC (a satellite started while cut off has never had traffic
	 * there): they make the kernel resolve the gateway's entry, which on a
	 * satellite is usually the main AP's. Their replies count for nothing;
	 * only the ARP table decides. Null until first needed. */
	struct PING_QUERY *gw_probe;
	void *work_mode_watch;
	double speed_threshold; /* Mbit/s */
	double speed;           /* the last Wi-Fi rate measured */
	struct dt_stats stats;
	uint8_t fail_cause; /* diag_cause of a DT_FAILED about to be set */
};

static_assert(std::is_standard_layout_v<fap_detector>);
static_assert(offsetof(fap_detector, head) == 0);

LV_EXPORT struct detector *fap_detector_alloc(dt_result_cb on_result);
LV_EXPORT void fap_dt_start(struct detector *dt, void *owner);
LV_EXPORT void fap_dt_stop(struct detector *dt);
/* 0 (a check is under way or decided), -1 (no check could be run) or -2
 * (failed at once, reported). */
LV_EXPORT int detect_fap(struct detector *dt);
LV_EXPORT void fap_dt_free(struct detector *dt);
LV_EXPORT void query_responded_cb(struct QUERY *query);
LV_EXPORT void fap_set_result(struct detector *dt, int result);
LV_EXPORT int fap_work_mode_changed(const char *dir, const char *name, uint32_t mask, void *priv);
