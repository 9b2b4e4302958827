#include "detect/detector.h"

#include <array>

#include "core/container_of.h"
#include "core/log.h"

namespace
{

constexpr std::array<const char *, 4> k_dt_names = {"Unknown", "Detection Succeeded",
                                                    "Detection Failed", "Detection Timeout"};
static_assert(k_dt_names.size() == DT_TIMEOUT + 1);

const struct trigger *g_firing;

bool in_list(const struct detector *dt, const struct trigger *t)
{
	for (const struct list_head *p = dt->triggers.next; p != &dt->triggers; p = p->next)
		if (p == &t->list)
			return true;
	return false;
}

} // namespace

LV_EXPORT void detector_init(struct detector *dt)
{
	INIT_LIST_HEAD(&dt->triggers);
	dt->add_trig = detector_add_trig;
	dt->del_trig = detector_del_trig;
}

LV_EXPORT int detector_add_trig(struct detector *dt, struct trigger *t)
{
	if (in_list(dt, t))
		return -1;
	list_add_tail(&t->list, &dt->triggers);
	t->detector = dt;
	LV_DBG("detector_add_trig", "Trigger(%p) added to detector(%p)", static_cast<void *>(t),
	       static_cast<void *>(dt));
	return 0;
}

LV_EXPORT int detector_del_trig(struct detector *dt, struct trigger *t)
{
	if (!in_list(dt, t))
		return -1;
	list_del_init(&t->list);
	/* out of the list, so no longer the detector's: its checks must not run
	 * from this trigger any more */
	t->detector = nullptr;
	return 0;
}

LV_EXPORT int detector_handle_trigger(struct trigger *t)
{
	const struct trigger *outer = g_firing;
	g_firing = t;
	const int r = detector_call_detect(t->detector);
	g_firing = outer;
	return r;
}

const struct trigger *detector_firing_trigger(void)
{
	return g_firing;
}

void trigger_init(struct trigger *t, const struct trigger &slots, int flags)
{
	*t = slots;
	INIT_LIST_HEAD(&t->list);
	t->detector = nullptr;
	t->flags = flags;
	t->handler = nullptr;
}

void detector_setup(struct detector *dt, const struct detector &slots)
{
	*dt = slots;
	dt->owner = nullptr;
	detector_init(dt);
}

const char *detector_result_name(int result)
{
	if (result < 0 || static_cast<size_t>(result) >= k_dt_names.size())
		return "Unknown";
	return k_dt_names[static_cast<size_t>(result)];
}

void detector_notify_triggers(struct detector *dt, trigger_op op)
{
	struct list_head *p, *n;
	/* a notification may not unlink its own trigger, but be safe about it */
	for (p = dt->triggers.next, n = p->next; p != &dt->triggers; p = n, n = p->next) {
		trigger_call(LV_CONTAINER_OF(p, trigger, list), op);
	}
}

void detector_report(struct detector *dt, int result)
{
	if (result == DT_SUCCEEDED) {
		detector_notify_triggers(dt, &trigger::succeeded);
		detector_notify_triggers(dt, &trigger::go_slow);
	} else {
		detector_notify_triggers(dt, &trigger::failed);
		detector_notify_triggers(dt, &trigger::go_fast);
	}
	if (dt->on_result)
		dt->on_result(dt, result);
}

void detector_start_triggers(struct detector *dt)
{
	struct list_head *p;
	list_for_each(p, &dt->triggers)
	{
		(void)trigger_call_start(LV_CONTAINER_OF(p, trigger, list),
		                         detector_handle_trigger);
	}
}

void detector_stop_triggers(struct detector *dt)
{
	struct list_head *p;
	list_for_each_prev(p, &dt->triggers)
	{
		(void)trigger_call_stop(LV_CONTAINER_OF(p, trigger, list));
	}
}

void detector_free_triggers(struct detector *dt, const char *tag)
{
	struct list_head *p, *n;
	list_for_each_safe(p, n, &dt->triggers)
	{
		struct trigger *t = LV_CONTAINER_OF(p, trigger, list);
		LV_DBG(tag, "Freeing trigger: %p", static_cast<void *>(t));
		list_del_init(&t->list);
		t->detector = nullptr;
		trigger_call_free(t);
	}
}
