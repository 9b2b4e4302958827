/*
 * Virtual monotonic time for tests (test targets only: CMake target lv::test_clock).
 *
 * While the clock is started, every CLOCK_MONOTONIC reading of the test program
 * (the event loop's, the daemon code's, std::chrono::steady_clock's) is the
 * virtual time, and it only moves when the test moves it. Other clocks stay
 * real: a test that must bound a real wait while the clock is started uses
 * CLOCK_BOOTTIME. Do not call uloop_run() while the clock is started (the loop
 * would sleep in real time for a timer that never falls due): move the clock
 * instead.
 */
#ifndef LV_TEST_CLOCK_H
#define LV_TEST_CLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* from now on the event loop's monotonic time is virtual; it starts at the
   current real reading and only moves when the test moves it */
void lv_test_clock_start(void);

/* current virtual monotonic time in ms */
int64_t lv_test_clock_now_ms(void);

/* moves the virtual time forward, running every uloop timeout that falls due on
   the way, in expiry order, each seeing the clock at its own expiry; descriptors
   that are ready are served too (zero-wait poll) */
void lv_test_clock_advance(int64_t ms);

/* runs what is due now, without moving the clock */
void lv_test_clock_run_due(void);

/* back to the real clock */
void lv_test_clock_stop(void);

#ifdef __cplusplus
}
#endif

#endif
