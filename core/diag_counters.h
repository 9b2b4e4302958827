#pragma once

/* The switch and the clock of the diagnostic counters that the detectors and
 * probes keep about their own work (read by the bus object "lv.diag").
 *
 * LV_DIAG_COUNTERS=0 compiles every counter update out; only the benchmark
 * that compares a check's cost with and without them builds the daemon so. */

#include <stdint.h>
#include <time.h>

#ifndef LV_DIAG_COUNTERS
#define LV_DIAG_COUNTERS 1
#endif

inline constexpr bool k_diag_counters = LV_DIAG_COUNTERS != 0;

/* Milliseconds of CLOCK_MONOTONIC, the clock of every time "lv.diag" shows;
 * 0 when it cannot be read. */
inline int64_t diag_now_ms() noexcept
{
	struct timespec ts;
	if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
		return 0;
	return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}
