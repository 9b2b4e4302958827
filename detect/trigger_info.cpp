#include "detect/trigger_info.h"

#include <array>
#include <cstddef>

#include "core/container_of.h"
#include "detect/file_trigger.h"
#include "detect/fwd_stat_trigger.h"
#include "detect/timer_trigger.h"

namespace
{

constexpr std::array<const char *, 4> k_kinds = {"other", "file", "timer", "fwd-stat"};
static_assert(k_kinds.size() == TRIGGER_KIND_FWD_STAT + 1);

trigger_kind kind_of(const struct trigger *t)
{
	if (t->start == file_trigger_start)
		return TRIGGER_KIND_FILE;
	if (t->start == timer_trigger_start)
		return TRIGGER_KIND_TIMER;
	if (t->start == fwd_stat_trigger_start)
		return TRIGGER_KIND_FWD_STAT;
	return TRIGGER_KIND_OTHER;
}

int64_t pending_ms(struct uloop_timeout *timer)
{
	return timer->pending ? uloop_timeout_remaining64(timer) : -1;
}

} // namespace

const char *trigger_kind_name(int kind)
{
	if (kind < 0 || static_cast<size_t>(kind) >= k_kinds.size())
		return "other";
	return k_kinds[static_cast<size_t>(kind)];
}

void trigger_describe(struct trigger *t, struct trigger_info *info)
{
	*info = trigger_info{kind_of(t), (t->flags & TRIG_FAST) != 0, false, -1};
	switch (info->kind) {
	case TRIGGER_KIND_FILE: {
		auto *ft = LV_CONTAINER_OF(t, file_trigger, head);
		info->running = ft->watch != nullptr;
		info->next_ms = pending_ms(&ft->timer);
		break;
	}
	case TRIGGER_KIND_TIMER: {
		auto *tt = LV_CONTAINER_OF(t, timer_trigger, head);
		info->running = tt->running != 0;
		info->next_ms = pending_ms(&tt->timer);
		break;
	}
	case TRIGGER_KIND_FWD_STAT: {
		auto *fst = LV_CONTAINER_OF(t, fwd_stat_trigger, head);
		info->running = fst->running != 0;
		info->next_ms = pending_ms(&fst->poll_timer);
		break;
	}
	case TRIGGER_KIND_OTHER:
		break;
	}
}

bool trigger_saw_stall(const struct trigger *t)
{
	if (!t || kind_of(t) != TRIGGER_KIND_FWD_STAT)
		return false;
	const auto *fst = reinterpret_cast<const fwd_stat_trigger *>(t); /* head is first */
	return fst->reason == FWD_ACT_STALL;
}
