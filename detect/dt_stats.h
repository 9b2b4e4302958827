#pragma once

/* What a detector counts about its own checks, in its own record: kept where
 * the checks run, read by the bus object "lv.diag". Fixed size; updating it
 * allocates nothing. */

#include <cstdint>

#include "core/diag_counters.h"
#include "detect/detector.h"
#include "detect/diag_cause.h"

struct dt_stats {
	uint32_t checks;      /* checks run (a probe sent, or decided at once) */
	uint32_t joined;      /* requests that joined a check in flight */
	uint32_t successes;   /* results, by kind */
	uint32_t failures;    /* DT_FAILED */
	uint32_t timeouts;    /* DT_TIMEOUT */
	uint32_t consecutive; /* failures and time-outs in a row */
	int last_result;      /* DT_UNKNOWN before the first */
	uint8_t last_cause;   /* diag_cause of the last result that was no success */
	int64_t last_at_ms;   /* monotonic ms of the last result; -1 before the first */
};

inline void dt_stats_init(struct dt_stats *s) noexcept
{
	*s = dt_stats{};
	s->last_result = DT_UNKNOWN;
	s->last_cause = DIAG_NONE;
	s->last_at_ms = -1;
}

inline void dt_stats_check(struct dt_stats *s) noexcept
{
	if constexpr (k_diag_counters)
		s->checks++;
}

inline void dt_stats_joined(struct dt_stats *s) noexcept
{
	if constexpr (k_diag_counters)
		s->joined++;
}

/* One result; cause says why when it is no success. */
inline void dt_stats_result(struct dt_stats *s, int result, diag_cause cause) noexcept
{
	s->last_result = result;
	s->last_cause = result == DT_SUCCEEDED ? DIAG_NONE : cause;
	if constexpr (k_diag_counters) {
		s->last_at_ms = diag_now_ms();
		if (result == DT_SUCCEEDED) {
			s->successes++;
			s->consecutive = 0;
			return;
		}
		if (result == DT_TIMEOUT)
			s->timeouts++;
		else
			s->failures++;
		s->consecutive++;
	}
}
