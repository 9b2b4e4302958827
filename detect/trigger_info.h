#pragma once

/* A trigger described for the bus object "lv.diag": its kind, its mode and
 * when it fires next. The kinds are told apart by their start slot. */

#include <cstdint>

#include "detect/detector.h"

enum trigger_kind : int {
	TRIGGER_KIND_OTHER = 0,
	TRIGGER_KIND_FILE,
	TRIGGER_KIND_TIMER,
	TRIGGER_KIND_FWD_STAT,
};

struct trigger_info {
	trigger_kind kind;
	bool fast;       /* TRIG_FAST */
	bool running;    /* started (a file trigger: watching) */
	int64_t next_ms; /* until its next poll or activation; -1 when none is due */
};

/* "file", "timer", "fwd-stat" or "other". */
const char *trigger_kind_name(int kind);
void trigger_describe(struct trigger *t, struct trigger_info *info);
/* True for a forwarding-statistics trigger whose activation came from too
 * many bad samples (the traffic stalled). */
bool trigger_saw_stall(const struct trigger *t);
