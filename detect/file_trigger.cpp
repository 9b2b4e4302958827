#include "detect/file_trigger.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "core/container_of.h"
#include "core/log.h"
#include "watch/file_watch.h"

namespace
{

struct file_trigger *to_ft(struct trigger *t)
{
	return LV_CONTAINER_OF(t, file_trigger, head);
}

int file_trigger_changed(const char *, const char *, uint32_t, void *priv) noexcept
{
	auto *ft = static_cast<struct file_trigger *>(priv);
	/* a change while pending restarts the delay */
	uloop_timeout_set(&ft->timer, ft->delay * 1000);
	return 0;
}

void activator(struct uloop_timeout *timer) noexcept
{
	auto *ft = LV_CONTAINER_OF(timer, file_trigger, timer);
	LV_DBG("activator", "FILE_TRIGGER activated: %s/%s", ft->dir, ft->name);
	if (ft->head.handler)
		(void)ft->head.handler(&ft->head);
	else
		LV_WARN("Activated callback is NULL");
}

void file_trigger_go_slow(struct trigger *t)
{
	t->flags &= ~TRIG_FAST;
}

void file_trigger_go_fast(struct trigger *t)
{
	t->flags |= TRIG_FAST;
}

constexpr struct trigger k_slots = {
        .list = {},
        .detector = nullptr,
        .start = file_trigger_start,
        .stop = file_trigger_stop,
        .free = file_trigger_free,
        .rearm = nullptr,
        .succeeded = nullptr,
        .failed = nullptr,
        .go_slow = file_trigger_go_slow,
        .go_fast = file_trigger_go_fast,
        .flags = 0,
        .handler = nullptr,
};

} // namespace

LV_EXPORT struct trigger *file_trigger_alloc(const char *dir, const char *name, int delay)
{
	auto *ft = new (std::nothrow) file_trigger{};
	if (!ft) {
		LV_ERR_T("file_trigger_alloc", "Failed to allocate FILE_TRIGGER: %s/%s: %s", dir,
		         name, strerror(ENOMEM));
		return nullptr;
	}
	trigger_init(&ft->head, k_slots, 0);
	ft->dir = dir;
	ft->name = name;
	ft->delay = delay;
	ft->timer.cb = activator;
	LV_DBG("file_trigger_alloc", "FILE_TRIGGER allocated: %s/%s %p", dir, name,
	       static_cast<void *>(ft));
	return &ft->head;
}

LV_EXPORT int file_trigger_start(struct trigger *t, trigger_handler handler)
{
	struct file_trigger *ft = to_ft(t);
	t->handler = handler;
	ft->watch = file_watch_add(ft->dir, ft->name, file_trigger_changed, ft, true);
	if (!ft->watch) {
		LV_ERR("Failed to start FILE_TRIGGER: %s/%s", ft->dir, ft->name);
		return -1;
	}
	LV_DBG("file_trigger_start", "FILE_TRIGGER started: %s/%s", ft->dir, ft->name);
	return 0;
}

LV_EXPORT int file_trigger_stop(struct trigger *t)
{
	struct file_trigger *ft = to_ft(t);
	int ret = 0;
	if (ft->watch) {
		ret = file_watch_del(ft->dir, ft->name, ft->watch);
		ft->watch = nullptr;
	}
	if (ft->timer.pending)
		uloop_timeout_cancel(&ft->timer);
	LV_DBG("file_trigger_stop", "FILE_TRIGGER stopped: %s/%s %p", ft->dir, ft->name,
	       static_cast<void *>(ft));
	return ret;
}

LV_EXPORT void file_trigger_free(struct trigger *t)
{
	if (!t)
		return;
	(void)file_trigger_stop(t);
	LV_DBG("file_trigger_free", "FILE_TRIGGER freed: %p", static_cast<void *>(t));
	delete to_ft(t);
}
