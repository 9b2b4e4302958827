#pragma once

extern "C" {
#include <libubox/uloop.h>
}

#include "detect/detector.h"

/* Fires a fixed delay after the last content change of one file: a burst of
 * rewrites within the delay gives one activation. */
struct file_trigger {
	struct trigger head; /* must stay first */
	const char *dir;     /* not copied: must outlive the trigger */
	const char *name;
	void *watch; /* file-watch cookie while started */
	int delay;   /* seconds */
	struct uloop_timeout timer;
};

static_assert(std::is_standard_layout_v<file_trigger>);
static_assert(offsetof(file_trigger, head) == 0);

LV_EXPORT struct trigger *file_trigger_alloc(const char *dir, const char *name, int delay);
LV_EXPORT int file_trigger_start(struct trigger *t, trigger_handler handler);
LV_EXPORT int file_trigger_stop(struct trigger *t);
LV_EXPORT void file_trigger_free(struct trigger *t);
