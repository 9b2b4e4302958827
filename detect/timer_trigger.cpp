#include "detect/timer_trigger.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "core/container_of.h"
#include "core/log.h"

namespace
{

constexpr int k_default_slow = 1800;
constexpr int k_default_fast = 3;

struct timer_trigger *to_tt(struct trigger *t)
{
	return LV_CONTAINER_OF(t, timer_trigger, head);
}

void timer_trigger_rearm(struct trigger *t)
{
	struct timer_trigger *tt = to_tt(t);
	if (!tt->running)
		return;
	int secs = (t->flags & TRIG_FAST) ? tt->fast : tt->slow;
	uloop_timeout_set(&tt->timer, secs * 1000);
}

void timer_trigger_go_slow(struct trigger *t)
{
	if (!to_tt(t)->running || !(t->flags & TRIG_FAST))
		return;
	t->flags &= ~TRIG_FAST;
	timer_trigger_rearm(t);
}

void timer_trigger_go_fast(struct trigger *t)
{
	if (!to_tt(t)->running || (t->flags & TRIG_FAST))
		return;
	t->flags |= TRIG_FAST;
	timer_trigger_rearm(t);
}

unsigned long monotonic_seconds()
{
	struct timespec ts;
	if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
		return 0;
	return static_cast<unsigned long>(ts.tv_sec);
}

void activated_cb(struct uloop_timeout *timer) noexcept
{
	auto *tt = LV_CONTAINER_OF(timer, timer_trigger, timer);
	if (g_log_level >= LV_LOG_DBG)
		LV_DBG("activated_cb", "TIMER_TRIGGER activated at %lu", monotonic_seconds());
	if (!tt->head.handler) {
		/* silent until a mode change re-arms it or it is restarted */
		LV_WARN("Activated callback is NULL");
		return;
	}
	(void)tt->head.handler(&tt->head);
	/* the check may have switched the mode: the next interval is the new one's */
	timer_trigger_rearm(&tt->head);
}

constexpr struct trigger k_slots = {
        .list = {},
        .detector = nullptr,
        .start = timer_trigger_start,
        .stop = timer_trigger_stop,
        .free = timer_trigger_free,
        .rearm = timer_trigger_rearm,
        .succeeded = nullptr,
        .failed = nullptr,
        .go_slow = timer_trigger_go_slow,
        .go_fast = timer_trigger_go_fast,
        .flags = 0,
        .handler = nullptr,
};

} // namespace

LV_EXPORT struct trigger *timer_trigger_alloc(int flags, int slow, int fast)
{
	auto *tt = new (std::nothrow) timer_trigger{};
	if (!tt) {
		LV_ERR_T("timer_trigger_alloc", "calloc: %s", strerror(ENOMEM));
		return nullptr;
	}
	trigger_init(&tt->head, k_slots, flags);
	tt->running = 0;
	tt->slow = slow < 0 ? k_default_slow : slow;
	tt->fast = fast < 0 ? k_default_fast : fast;
	tt->timer.cb = activated_cb;
	LV_DBG("timer_trigger_alloc", "TIMER_TRIGGER allocated: %p", static_cast<void *>(tt));
	return &tt->head;
}

LV_EXPORT int timer_trigger_start(struct trigger *t, trigger_handler handler)
{
	struct timer_trigger *tt = to_tt(t);
	t->handler = handler;
	if (tt->running)
		return -1;
	tt->running = 1;
	timer_trigger_rearm(t);
	LV_DBG("timer_trigger_start", "TIMER_TRIGGER started: %p", static_cast<void *>(t));
	return 0;
}

LV_EXPORT int timer_trigger_stop(struct trigger *t)
{
	struct timer_trigger *tt = to_tt(t);
	if (!tt->running)
		return -1;
	uloop_timeout_cancel(&tt->timer);
	tt->running = 0;
	LV_DBG("timer_trigger_stop", "TIMER_TRIGGER stopped: %p", static_cast<void *>(t));
	return 0;
}

LV_EXPORT void timer_trigger_free(struct trigger *t)
{
	if (!t)
		return;
	(void)timer_trigger_stop(t);
	LV_DBG("timer_trigger_free", "TIMER_TRIGGER freed: %p", static_cast<void *>(t));
	delete to_tt(t);
}
