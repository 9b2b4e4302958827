#pragma once

#include <cstddef>
#include <type_traits>

extern "C" {
#include <libubox/list.h>
}

#include "core/export.h"

/*
 * The detector and trigger framework.
 *
 * A kind (a trigger kind or a detector kind) is a record whose first member is
 * the head below, followed by the kind's own fields. The kind writes all of its
 * slots once, in one constant table with designated initialisers (every slot
 * named, nullptr for an empty one), and copies it into each new record:
 *
 *     constexpr struct trigger k_slots = {
 *             .list = {}, .detector = nullptr,
 *             .start = my_start, .stop = my_stop, .free = my_free,
 *             .rearm = nullptr, .succeeded = nullptr, .failed = nullptr,
 *             .go_slow = my_go_slow, .go_fast = my_go_fast,
 *             .flags = 0, .handler = nullptr,
 *     };
 *     trigger_init(&rec->head, k_slots, flags);
 *
 * and for a detector kind detector_setup(&rec->head, k_dt_slots) (which runs
 * detector_init). The kind finds its record from the head with
 * LV_CONTAINER_OF(t, my_kind, head), never with a cast.
 *
 * Callers never call a slot directly: the trigger_call_* and detector_call_*
 * helpers skip an empty slot (and a null record), so no caller repeats that
 * check. Helpers that return int return -1 for "nothing was called".
 *
 * Ownership: a detector owns the triggers in its list and frees them in its
 * free. A trigger is in a detector's list exactly while its `detector` is set:
 * detector_add_trig sets it, detector_del_trig clears it, and the one who took
 * a trigger out frees it.
 */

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

/* Common head of every trigger record. */
struct trigger {
	struct list_head list;     /* in one detector's triggers; self-linked when in none */
	struct detector *detector; /* the detector whose list holds it, or null */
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

/* Common head of every detector record. */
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

/* Empties the list and fills add_trig and del_trig with the shared ones. */
LV_EXPORT void detector_init(struct detector *dt);
/* 0, or -1 when the trigger is already in this detector's list. */
LV_EXPORT int detector_add_trig(struct detector *dt, struct trigger *t);
/* 0 (and the trigger's detector cleared), or -1 when it is not in the list. */
LV_EXPORT int detector_del_trig(struct detector *dt, struct trigger *t);
/* The result of the trigger's detector's detect; -1 when there is none. */
LV_EXPORT int detector_handle_trigger(struct trigger *t);
/* The trigger whose activation detector_handle_trigger is handling now, or
 * null: a detector notes what asked for a check. */
const struct trigger *detector_firing_trigger(void);

/* Display name of a result, for log lines ("Detection Succeeded", ...). */
const char *detector_result_name(int result);

/* A new trigger head from the kind's slot table: in no list, no detector, no
 * handler, the given flags. */
void trigger_init(struct trigger *t, const struct trigger &slots, int flags);
/* A new detector head from the kind's slot table, then detector_init. */
void detector_setup(struct detector *dt, const struct detector &slots);

/* --- slot calls: an empty slot or a null record is skipped ------------------ */

/* A trigger notification slot (&trigger::go_fast, &trigger::rearm, ...). */
using trigger_op = void (*trigger::*)(struct trigger *);

inline void trigger_call(struct trigger *t, trigger_op op)
{
	if (t && t->*op)
		(t->*op)(t);
}
inline int trigger_call_start(struct trigger *t, trigger_handler handler)
{
	return t && t->start ? t->start(t, handler) : -1;
}
inline int trigger_call_stop(struct trigger *t)
{
	return t && t->stop ? t->stop(t) : -1;
}
inline void trigger_call_free(struct trigger *t)
{
	if (t && t->free)
		t->free(t);
}

inline void detector_call_start(struct detector *dt, void *owner)
{
	if (dt && dt->start)
		dt->start(dt, owner);
}
inline void detector_call_stop(struct detector *dt)
{
	if (dt && dt->stop)
		dt->stop(dt);
}
inline int detector_call_detect(struct detector *dt)
{
	return dt && dt->detect ? dt->detect(dt) : -1;
}
inline void detector_call_free(struct detector *dt)
{
	if (dt && dt->free)
		dt->free(dt);
}
inline int detector_call_add_trig(struct detector *dt, struct trigger *t)
{
	return dt && dt->add_trig ? dt->add_trig(dt, t) : -1;
}
inline int detector_call_del_trig(struct detector *dt, struct trigger *t)
{
	return dt && dt->del_trig ? dt->del_trig(dt, t) : -1;
}

/* --- walks over a detector's triggers, for the detector kinds -------------- */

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
