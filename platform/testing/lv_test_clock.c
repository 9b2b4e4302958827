/*
 * The test clock replaces clock_gettime() for the program that links it: the
 * event loop (ours or the platform's) reads CLOCK_MONOTONIC through it, so the
 * loop itself needs no test hook. Real readings go straight to the kernel.
 *
 * epoll_wait() is wrapped only to learn how many descriptors the loop's last
 * zero-wait poll found ready, so that a step of the clock serves all of them.
 */
#define _GNU_SOURCE
#include <signal.h>
#include <stdbool.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <libubox/uloop.h>

#include "lv_test_clock.h"

/* bounds a descriptor that is always ready, or a 0 ms timer that re-arms itself */
enum { MAX_PASSES = 1024, MAX_PASSES_AT_ONE_TIME = 64 };

static bool started;
static int64_t now_us;
static bool polled;
static int last_ready;

static int real_clock_gettime(clockid_t id, struct timespec *ts)
{
	return (int)syscall(SYS_clock_gettime, id, ts);
}

int clock_gettime(clockid_t id, struct timespec *ts)
{
	if (!started || id != CLOCK_MONOTONIC)
		return real_clock_gettime(id, ts);
	ts->tv_sec = (time_t)(now_us / 1000000);
	ts->tv_nsec = (long)(now_us % 1000000) * 1000;
	return 0;
}

int epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout)
{
	/* epoll_pwait with no mask is epoll_wait, and exists on every architecture */
	int n = (int)syscall(SYS_epoll_pwait, epfd, events, maxevents, timeout, NULL,
	                     (size_t)(_NSIG / 8));

	polled = true;
	last_ready = n;
	return n;
}

/* loop passes until a zero-wait poll finds nothing ready */
static void serve_ready(void)
{
	for (int i = 0; i < MAX_PASSES; i++) {
		polled = false;
		uloop_run_timeout(0);
		if (polled && last_ready <= 0)
			return;
	}
}

/* a callback may arm a 0 ms timer: that is due at this same time */
static void run_due_now(void)
{
	for (int i = 0; i < MAX_PASSES_AT_ONE_TIME; i++) {
		serve_ready();
		if (uloop_get_next_timeout() != 0)
			return;
	}
}

void lv_test_clock_start(void)
{
	struct timespec ts;

	if (started)
		return;
	real_clock_gettime(CLOCK_MONOTONIC, &ts);
	now_us = (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
	started = true;
}

int64_t lv_test_clock_now_ms(void)
{
	return now_us / 1000;
}

void lv_test_clock_advance(int64_t ms)
{
	int64_t target = now_us + ms * 1000;

	run_due_now();
	for (;;) {
		int next = uloop_get_next_timeout();
		/* a timer armed on the real clock may be due a fraction of a ms away */
		int64_t step = next > 0 ? (int64_t)next * 1000 : 1000;

		if (next < 0 || now_us + step > target)
			break;
		now_us += step;
		run_due_now();
	}
	now_us = target;
	run_due_now();
}

void lv_test_clock_run_due(void)
{
	run_due_now();
}

void lv_test_clock_stop(void)
{
	started = false;
}
