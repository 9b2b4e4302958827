#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libubox/uloop.h>
}

#include "detect/detector.h"

/* Asks for a check from the traffic the node forwards: it polls the kernel's
 * forwarding counters (rx, tx) and keeps the differences of the last polls.
 * In slow mode (10 s polls) it activates when too many recent samples look
 * wrong (rx lagging tx by more than a tenth, or tx not moving) and at the
 * latest 600 s after its last activation; in fast mode (3 s polls) at every
 * poll. It switches between the two whole flag sets given at allocation. */

/* trigger.flags bit 2: record every slow poll, also those in which tx did not
 * move */
inline constexpr int FWD_STAT_SAMPLE_IDLE = 4;

enum : int {
	FWD_STAT_HISTORY = 8,
	FWD_STAT_FAST_MS = 3000,
	FWD_STAT_SLOW_MS = 10000,
	FWD_STAT_MAX_QUIET_S = 600, /* longest slow stretch without an activation */
	FWD_STAT_BAD_LIMIT = 4,     /* more bad samples than this activate */
	FWD_STAT_OPTION = 161,      /* getsockopt at IPPROTO_IP level */
};

/* The record the kernel serves: nine cumulative 32-bit counters, of which
 * index 4 (rx) and index 6 (tx) are used; differences wrap modulo 2^32. */
struct fwd_stats {
	uint32_t unused0[4];
	uint32_t rx;
	uint32_t unused5;
	uint32_t tx;
	uint32_t unused7[2];
};

static_assert(sizeof(fwd_stats) == 36);
static_assert(offsetof(fwd_stats, rx) == 4 * sizeof(uint32_t));
static_assert(offsetof(fwd_stats, tx) == 6 * sizeof(uint32_t));

struct fwd_stat_trigger {
	struct trigger head; /* must stay first */
	int slow_flags;
	int fast_flags;
	int count; /* activations since start or the last 600 s activation */
	unsigned char running;
	int64_t last_activation; /* monotonic seconds; -1 until the first */
	struct fwd_stats baseline;
	uint32_t rx_history[FWD_STAT_HISTORY];
	uint32_t tx_history[FWD_STAT_HISTORY];
	uint32_t cur;    /* slot to write next */
	uint32_t filled; /* slots holding samples since the history was cleared */
	struct uloop_timeout poll_timer;
	struct uloop_timeout activation_timer; /* armed with 0 ms: activates from the loop */
	/* why the pending or last activation came (FWD_ACT_*), and what the
	 * polls saw, for the bus object "lv.diag" */
	int reason;
	uint32_t polls;
	uint32_t failed_reads;
	uint32_t stalls; /* activations for too many bad samples */
	int last_bad;    /* bad samples at the last slow poll */
};

/* Why a FWD_STAT_TRIGGER activated. */
enum : int {
	FWD_ACT_NONE = 0,
	FWD_ACT_FAST,  /* fast mode: every poll */
	FWD_ACT_STALL, /* too many bad samples: the traffic stalled */
	FWD_ACT_QUIET, /* the longest quiet stretch was over */
};

static_assert(std::is_standard_layout_v<fwd_stat_trigger>);
static_assert(offsetof(fwd_stat_trigger, head) == 0);

/* A stopped trigger in its fast flags, in no list; null (logged) when out of
 * memory. */
LV_EXPORT struct trigger *fwd_stat_trigger_alloc(int slow_flags, int fast_flags);
/* 0, or -1 (logged) with *stats all zero. One raw socket per read. */
LV_EXPORT int get_fwd_stats(struct fwd_stats *stats);
LV_EXPORT int fwd_stat_trigger_start(struct trigger *t, trigger_handler handler);
LV_EXPORT int fwd_stat_trigger_stop(struct trigger *t);
LV_EXPORT void fwd_stat_trigger_free(struct trigger *t);
