#pragma once

#include <cstddef>
#include <type_traits>

extern "C" {
#include <libubox/list.h>
}

#include "core/export.h"

/* Detection results; DT_UNKNOWN is the state before the first result and is
 * never reported. */
enum : int {
	DT_UNKNOWN = 0,
	DT_SUCCEEDED = 1,
	DT_FAILED = 2,
	DT_TIMEOUT = 3,
};

/* trigger.flags bit 0: fast (alert) mode; further bits belong to the kind */
enum : int { TRIG_FAST = 1 };

struct detector;
struct trigger;

typedef int (*trigger_handler)(struct trigger *t);
typedef void (*dt_result_cb)(struct detector *dt, int result);

/* Common head of every trigger record; the kind's fields follow it. Every
 * slot may be empty, callers skip an empty one. */
struct trigger {
	struct list_head list; /* in one detector's triggers; self-linked when in none */
	struct detector *detector;
	int (*start)(struct trigger *t, trigger_handler handler);
	int (*stop)(struct trigger *t);
	void (*free)(struct trigger *t);
	void (*rearm)(struct trigger *t);
	void (*succeeded)(struct trigger *t);
	void (*failed)(struct trigger *t);
	void (*go_slow)(struct trigger *t);
	void (*go_fast)(struct trigger *t);
	int flags;
	trigger_handler handler;
};

/* Common head of every detector record; the kind's fields follow it. */
struct detector {
	void (*start)(struct detector *dt, void *owner);
	void (*stop)(struct detector *dt);
	int (*detect)(struct detector *dt);
	void (*free)(struct detector *dt);
	int (*add_trig)(struct detector *dt, struct trigger *t);
	int (*del_trig)(struct detector *dt, struct trigger *t);
	void *owner;
	dt_result_cb on_result;
	struct list_head triggers; /* owned; in the order they were added */
};

static_assert(std::is_standard_layout_v<trigger>);
static_assert(std::is_standard_layout_v<detector>);

LV_EXPORT void detector_init(struct detector *dt);
LV_EXPORT int detector_add_trig(struct detector *dt, struct trigger *t);
LV_EXPORT int detector_del_trig(struct detector *dt, struct trigger *t);
LV_EXPORT int detector_handle_trigger(struct trigger *t);

/* Display name of a result, for log lines ("Detection Succeeded", ...). */
const char *detector_result_name(int result);

/* The operation slots of one trigger kind, written into every new record. */
struct trigger_ops {
	int (*start)(struct trigger *t, trigger_handler handler);
	int (*stop)(struct trigger *t);
	void (*free)(struct trigger *t);
	void (*rearm)(struct trigger *t);
	void (*succeeded)(struct trigger *t);
	void (*failed)(struct trigger *t);
	void (*go_slow)(struct trigger *t);
	void (*go_fast)(struct trigger *t);
};

/* A new trigger head: in no list, no detector, no handler, the kind's slots. */
void trigger_init(struct trigger *t, const struct trigger_ops &ops, int flags);

/* Helpers for concrete detectors. */

/* A trigger notification slot (&trigger::go_fast, ...). */
using trigger_op = void (*trigger::*)(struct trigger *);

/* Calls one notification slot on every trigger in list order. */
void detector_notify_triggers(struct detector *dt, trigger_op op);
/* The notifications after a check: succeeded + go_slow, or failed + go_fast,
 * then on_result with the result. */
void detector_report(struct detector *dt, int result);
/* Starts every trigger with detector_handle_trigger as the handler. */
void detector_start_triggers(struct detector *dt);
/* Stops the triggers, last to first. */
void detector_stop_triggers(struct detector *dt);
/* Frees every trigger, first to last, logging "Freeing trigger: %p" under the
 * tag of the detector's free function. */
void detector_free_triggers(struct detector *dt, const char *tag);
