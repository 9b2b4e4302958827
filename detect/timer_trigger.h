#pragma once

extern "C" {
#include <libubox/uloop.h>
}

#include "detect/detector.h"

/* Fires periodically: every slow interval in slow mode, every fast interval
 * while TRIG_FAST is set. */
struct timer_trigger {
	struct trigger head; /* must stay first */
	int slow;            /* seconds */
	int fast;            /* seconds */
	struct uloop_timeout timer;
	unsigned char running;
};

static_assert(std::is_standard_layout_v<timer_trigger>);
static_assert(offsetof(timer_trigger, head) == 0);

/* Negative intervals take the defaults (slow 1800 s, fast 3 s); 0 stays 0. */
LV_EXPORT struct trigger *timer_trigger_alloc(int flags, int slow, int fast);
LV_EXPORT int timer_trigger_start(struct trigger *t, trigger_handler handler);
LV_EXPORT int timer_trigger_stop(struct trigger *t);
LV_EXPORT void timer_trigger_free(struct trigger *t);
