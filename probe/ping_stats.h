#pragma once

/* What the ICMP probe counts, process-wide (its records share one socket):
 * requests sent, replies counted, the last round-trip time and the replies
 * dropped as forged (ours by identifier, but from another address, for no
 * outstanding request of a running query, or later than its run allowed).
 * Kept by the probe as it works; nothing allocated per packet. */

#include <cstdint>

#include "core/diag_counters.h"

struct ping_stats {
	uint32_t runs;          /* bursts sent */
	uint32_t sent;          /* echo requests sent */
	uint32_t send_failures; /* runs that could send nothing */
	uint32_t replies;       /* replies counted */
	uint32_t dropped;       /* replies dropped as forged, stale or duplicate */
	uint32_t timeouts;      /* runs that ended without every reply */
	double last_rtt_ms;     /* of the last reply counted; -1 before the first */
	int64_t last_reply_ms;  /* monotonic ms of it; -1 before the first */
};

extern struct ping_stats g_ping_stats;

inline void ping_stats_sent(int requests) noexcept
{
	if constexpr (k_diag_counters) {
		if (requests > 0) {
			g_ping_stats.runs++;
			g_ping_stats.sent += static_cast<uint32_t>(requests);
		} else {
			g_ping_stats.send_failures++;
		}
	}
}

inline void ping_stats_reply(double rtt_ms) noexcept
{
	if constexpr (k_diag_counters) {
		g_ping_stats.replies++;
		g_ping_stats.last_rtt_ms = rtt_ms;
		g_ping_stats.last_reply_ms = diag_now_ms();
	}
}

inline void ping_stats_dropped() noexcept
{
	if constexpr (k_diag_counters)
		g_ping_stats.dropped++;
}

inline void ping_stats_timeout() noexcept
{
	if constexpr (k_diag_counters)
		g_ping_stats.timeouts++;
}
