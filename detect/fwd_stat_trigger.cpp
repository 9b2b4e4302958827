#include "detect/fwd_stat_trigger.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "core/container_of.h"
#include "core/diag_counters.h"
#include "core/log.h"

namespace
{

/* A read must reach the tx counter to count. */
constexpr socklen_t k_min_len = offsetof(fwd_stats, tx) + sizeof(uint32_t);

struct fwd_stat_trigger *to_fst(struct trigger *t)
{
	return LV_CONTAINER_OF(t, fwd_stat_trigger, head);
}

int64_t monotonic_seconds()
{
	struct timespec ts;
	if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
		return 0;
	return ts.tv_sec;
}

void clear_history(struct fwd_stat_trigger *fst)
{
	fst->cur = 0;
	fst->filled = 0;
	memset(fst->rx_history, 0, sizeof(fst->rx_history));
	memset(fst->tx_history, 0, sizeof(fst->tx_history));
}

void set_poll(struct fwd_stat_trigger *fst)
{
	uloop_timeout_set(&fst->poll_timer,
	                  (fst->head.flags & TRIG_FAST) ? FWD_STAT_FAST_MS : FWD_STAT_SLOW_MS);
}

/* Records one slow poll in the history. */
void print_cnts(struct fwd_stat_trigger *fst, uint32_t rx, uint32_t tx)
{
	fst->rx_history[fst->cur] = rx;
	fst->tx_history[fst->cur] = tx;
	if (fst->filled < FWD_STAT_HISTORY)
		fst->filled++;
	fst->cur++;
	const uint32_t *r = fst->rx_history, *x = fst->tx_history;
	LV_DBG("print_cnts",
	       "cur=%u/%u  cnts=[%3u/%-3u %3u/%-3u %3u/%-3u %3u/%-3u %3u/%-3u %3u/%-3u %3u/%-3u "
	       "%3u/%-3u]",
	       fst->cur, fst->filled, r[0], x[0], r[1], x[1], r[2], x[2], r[3], x[3], r[4], x[4],
	       r[5], x[5], r[6], x[6], r[7], x[7]);
	if (fst->cur >= FWD_STAT_HISTORY)
		fst->cur -= FWD_STAT_HISTORY;
}

/* Samples that look wrong: tx did not move, or rx lagged it by more than a
 * tenth. */
int check_online(const struct fwd_stat_trigger *fst)
{
	int bad = 0;
	for (uint32_t i = 0; i < fst->filled; i++) {
		const uint32_t tx = fst->tx_history[i];
		if (tx == 0 || fst->rx_history[i] < tx - tx / 10)
			bad++;
	}
	LV_DBG("check_online", "cnt=%d", bad);
	return bad;
}

void counter(struct uloop_timeout *timer) noexcept
{
	auto *fst = LV_CONTAINER_OF(timer, fwd_stat_trigger, poll_timer);
	struct fwd_stats now;
	if constexpr (k_diag_counters)
		fst->polls++;
	if (get_fwd_stats(&now) != 0) {
		if constexpr (k_diag_counters)
			fst->failed_reads++;
	} else {
		if (fst->head.flags & TRIG_FAST) {
			fst->reason = FWD_ACT_FAST;
			uloop_timeout_set(&fst->activation_timer, 0);
		} else {
			/* unsigned: a counter that wrapped still gives the true difference */
			const uint32_t rx = now.rx - fst->baseline.rx;
			const uint32_t tx = now.tx - fst->baseline.tx;
			fst->baseline = now;
			LV_DBG("counter", "mode=0x%x  t=%u, rx=%u  tx=%u",
			       static_cast<unsigned>(fst->head.flags),
			       static_cast<unsigned>(fst->count), rx, tx);
			if (tx != 0 || (fst->head.flags & FWD_STAT_SAMPLE_IDLE))
				print_cnts(fst, rx, tx);
			const int bad = check_online(fst);
			fst->last_bad = bad;
			const int64_t secs = monotonic_seconds();
			if (fst->last_activation != -1 &&
			    secs - fst->last_activation > FWD_STAT_MAX_QUIET_S) {
				fst->count = 0;
				fst->reason = FWD_ACT_QUIET;
				uloop_timeout_set(&fst->activation_timer, 0);
			} else if (bad > FWD_STAT_BAD_LIMIT) {
				fst->reason = FWD_ACT_STALL;
				uloop_timeout_set(&fst->activation_timer, 0);
			}
		}
	}
	if (fst->running)
		set_poll(fst);
}

void activator(struct uloop_timeout *timer) noexcept
{
	auto *fst = LV_CONTAINER_OF(timer, fwd_stat_trigger, activation_timer);
	fst->count++;
	fst->last_activation = monotonic_seconds();
	LV_DBG("activator", "FWD_STAT_STRIGGER activated: %dth time", fst->count);
	if constexpr (k_diag_counters)
		if (fst->reason == FWD_ACT_STALL)
			fst->stalls++;
	if (fst->head.handler)
		(void)fst->head.handler(&fst->head);
	else
		LV_WARN("Activated callback is NULL");
}

void fwd_stat_trigger_rearm(struct trigger *t)
{
	struct fwd_stat_trigger *fst = to_fst(t);
	if (!fst->running)
		return;
	clear_history(fst);
	(void)get_fwd_stats(&fst->baseline);
}

/* Reached also while stopped (a result of a check asked for by someone else):
 * then only the flags and the history change, no timer is armed, so that a
 * stopped trigger can be freed with nothing pending on the loop. */
void fwd_stat_trigger_succeeded(struct trigger *t)
{
	struct fwd_stat_trigger *fst = to_fst(t);
	if (!(t->flags & TRIG_FAST)) {
		fwd_stat_trigger_rearm(t);
		return;
	}
	t->flags = fst->slow_flags;
	if (!fst->running)
		return;
	/* a fresh start in slow mode: new baseline and history, a poll in 10 s */
	(void)fwd_stat_trigger_stop(t);
	(void)fwd_stat_trigger_start(t, t->handler);
}

void fwd_stat_trigger_failed(struct trigger *t)
{
	struct fwd_stat_trigger *fst = to_fst(t);
	if (t->flags & TRIG_FAST)
		return; /* polling fast already, the history frozen */
	t->flags = fst->fast_flags;
	if (t->flags & FWD_STAT_SAMPLE_IDLE) {
		/* the slots keep their values but no longer count */
		fst->cur = 0;
		fst->filled = 0;
		if (fst->running)
			uloop_timeout_set(&fst->poll_timer, FWD_STAT_FAST_MS);
	}
}

void fwd_stat_trigger_go_slow(struct trigger *t)
{
	t->flags = to_fst(t)->slow_flags;
}

void fwd_stat_trigger_go_fast(struct trigger *t)
{
	t->flags = to_fst(t)->fast_flags;
}

constexpr struct trigger k_slots = {
        .list = {},
        .detector = nullptr,
        .start = fwd_stat_trigger_start,
        .stop = fwd_stat_trigger_stop,
        .free = fwd_stat_trigger_free,
        .rearm = fwd_stat_trigger_rearm,
        .succeeded = fwd_stat_trigger_succeeded,
        .failed = fwd_stat_trigger_failed,
        .go_slow = fwd_stat_trigger_go_slow,
        .go_fast = fwd_stat_trigger_go_fast,
        .flags = 0,
        .handler = nullptr,
};

} // namespace

LV_EXPORT int get_fwd_stats(struct fwd_stats *stats)
{
	static constexpr const char *tag = "get_fwd_stats";
	memset(stats, 0, sizeof(*stats));
	const int sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
	if (sock < 0) {
		LV_ERR_T(tag, "Failed to create socket: %s", strerror(errno));
		return -1;
	}
	/* the whole record: a length of 0 would make the module copy nothing and
	 * still succeed */
	socklen_t len = sizeof(*stats);
	int rc = getsockopt(sock, IPPROTO_IP, FWD_STAT_OPTION, stats, &len);
	if (rc != 0) {
		LV_ERR_T(tag, "Failed to get statistics: %s", strerror(errno));
	} else if (len < k_min_len) {
		LV_ERR_T(tag, "Failed to get statistics: %s", strerror(ENODATA));
		rc = -1;
	}
	if (rc != 0)
		memset(stats, 0, sizeof(*stats));
	close(sock);
	return rc == 0 ? 0 : -1;
}

LV_EXPORT struct trigger *fwd_stat_trigger_alloc(int slow_flags, int fast_flags)
{
	auto *fst = new (std::nothrow) fwd_stat_trigger{};
	if (!fst) {
		LV_ERR_T("fwd_stat_trigger_alloc", "calloc: %s", strerror(ENOMEM));
		return nullptr;
	}
	trigger_init(&fst->head, k_slots, fast_flags);
	fst->slow_flags = slow_flags;
	fst->fast_flags = fast_flags;
	fst->last_activation = -1;
	fst->running = 0;
	clear_history(fst);
	fst->poll_timer.cb = counter;
	fst->activation_timer.cb = activator;
	LV_DBG("fwd_stat_trigger_alloc", "FWD_STAT_TRIGGER allocated: %p",
	       static_cast<void *>(fst));
	return &fst->head;
}

LV_EXPORT int fwd_stat_trigger_start(struct trigger *t, trigger_handler handler)
{
	struct fwd_stat_trigger *fst = to_fst(t);
	LV_DBG("fwd_stat_trigger_start", "FWD_STAT_TRIGGER starting: %p", static_cast<void *>(t));
	t->handler = handler;
	if (fst->running)
		return -1;
	fst->running = 1;
	clear_history(fst);
	(void)get_fwd_stats(&fst->baseline); /* a failed read leaves it zero */
	set_poll(fst);
	fst->count = 0; /* the last activation time stays */
	LV_DBG("fwd_stat_trigger_start", "FWD_STAT_TRIGGER started: %p", static_cast<void *>(t));
	return 0;
}

LV_EXPORT int fwd_stat_trigger_stop(struct trigger *t)
{
	struct fwd_stat_trigger *fst = to_fst(t);
	/* both timers go whether running or not: nothing of a stopped trigger may
	 * stay on the loop */
	uloop_timeout_cancel(&fst->poll_timer);
	uloop_timeout_cancel(&fst->activation_timer);
	if (!fst->running)
		return -1;
	fst->running = 0;
	LV_DBG("fwd_stat_trigger_stop", "FWD_STAT_TRIGGER stopped: %p", static_cast<void *>(t));
	return 0;
}

LV_EXPORT void fwd_stat_trigger_free(struct trigger *t)
{
	if (!t)
		return;
	(void)fwd_stat_trigger_stop(t);
	LV_DBG("fwd_stat_trigger_free", "FWD_STAT_TRIGGER freed: %p", static_cast<void *>(t));
	delete to_fst(t);
}
