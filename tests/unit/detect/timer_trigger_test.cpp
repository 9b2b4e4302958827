/*
 * Drives the timer trigger on a virtual clock, so intervals of up to 1800 s pass at once and
 * firing times can be compared exactly. The handler stores each activation's time in file-level
 * globals and can switch the trigger to fast from inside an activation. The globals outlive a
 * test, so SetUp resets them after the clock has started.
 */
#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <libubox/uloop.h>
}

#include "core/container_of.h"
#include "detect/timer_trigger.h"
#include "platform/testing/lv_test_clock.h"
#include "unit/core/capture.h"

namespace
{

std::vector<int64_t> g_fired_at; /* ms since the test's start */
int64_t g_t0;
// Since activations count from 0, 1 means the second one and -1 matches none.
int g_switch_to_fast_at = -1; /* the activation (0-based) that switches to fast */

int record_handler(struct trigger *t)
{
	g_fired_at.push_back(lv_test_clock_now_ms() - g_t0);
	// The push above comes first, so size minus 1 is the index of the activation now running.
	if (static_cast<int>(g_fired_at.size()) - 1 == g_switch_to_fast_at)
		t->go_fast(t);
	return 0;
}

int other_handler(struct trigger *)
{
	return 0;
}

class TimerTriggerTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(uloop_init(), 0);
		lv_test_clock_start();
		g_t0 = lv_test_clock_now_ms();
		g_fired_at.clear();
		g_switch_to_fast_at = -1;
	}
	void TearDown() override
	{
		// The pointer is still null when a test failed before allocating. The trigger goes before
		// uloop, because its timer may still be queued there.
		if (t)
			timer_trigger_free(t);
		lv_test_clock_stop();
		uloop_done();
	}
	timer_trigger *tt() const
	{
		return LV_CONTAINER_OF(t, timer_trigger, head);
	}
	int64_t remaining() const
	{
		// Milliseconds, while the trigger's intervals are in seconds: a slow interval of 50 reads
		// as 50000 right after a start.
		return uloop_timeout_remaining64(&tt()->timer);
	}

	struct trigger *t = nullptr;
};

TEST_F(TimerTriggerTest, NegativeIntervalsTakeDefaultsAndZeroStays)
{
	t = timer_trigger_alloc(0, -5, -1);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(tt()->slow, 1800);
	EXPECT_EQ(tt()->fast, 3);
	EXPECT_EQ(t->rearm != nullptr, true);
	EXPECT_EQ(t->succeeded, nullptr);
	// A list head that points to itself is an empty list, so the new trigger is in no detector's
	// list.
	EXPECT_EQ(t->list.next, &t->list);

	ASSERT_EQ(timer_trigger_start(t, record_handler), 0);
	EXPECT_EQ(remaining(), 1800000);
	lv_test_clock_advance(1800000);
	EXPECT_EQ(g_fired_at, std::vector<int64_t>{1800000});
	t->go_fast(t);
	EXPECT_EQ(remaining(), 3000);

	struct trigger *z = timer_trigger_alloc(0, 0, 0);
	ASSERT_NE(z, nullptr);
	EXPECT_EQ(LV_CONTAINER_OF(z, timer_trigger, head)->slow, 0);
	EXPECT_EQ(LV_CONTAINER_OF(z, timer_trigger, head)->fast, 0);
	timer_trigger_free(z);
}

TEST_F(TimerTriggerTest, ModeSwitchOnlyRestartsOnARealChange)
{
	t = timer_trigger_alloc(TRIG_FAST, 50, 3);
	ASSERT_EQ(timer_trigger_start(t, record_handler), 0);
	lv_test_clock_advance(1000);
	t->go_fast(t); /* already fast */
	// 3000 minus the 1000 already elapsed: a restart would have shown 3000 again.
	EXPECT_EQ(remaining(), 2000);
	t->go_slow(t);
	EXPECT_FALSE(t->flags & TRIG_FAST);
	EXPECT_EQ(remaining(), 50000);
	lv_test_clock_advance(10000);
	t->go_slow(t); /* already slow */
	EXPECT_EQ(remaining(), 40000);

	/* a stopped trigger ignores both, the flag included; the mode survives stop/start */
	ASSERT_EQ(timer_trigger_stop(t), 0);
	EXPECT_EQ(timer_trigger_stop(t), -1);
	t->go_fast(t);
	EXPECT_FALSE(t->flags & TRIG_FAST);
	EXPECT_FALSE(tt()->timer.pending);
	ASSERT_EQ(timer_trigger_start(t, record_handler), 0);
	// Had go_fast taken effect while stopped, this would be 3000.
	EXPECT_EQ(remaining(), 50000);
	EXPECT_TRUE(g_fired_at.empty());
}

TEST_F(TimerTriggerTest, StartOnRunningTriggerFailsButReplacesHandler)
{
	t = timer_trigger_alloc(0, 50, 3);
	ASSERT_EQ(timer_trigger_start(t, record_handler), 0);
	// The return value reports the running timer, yet the new handler is in place afterwards, so
	// -1 does not mean that nothing changed.
	EXPECT_EQ(timer_trigger_start(t, other_handler), -1);
	EXPECT_EQ(t->handler, other_handler);
}

/* Every 50 s while slow; the check inside the second activation switches to
 * fast, so the next ones come 3 s apart; going slow again from outside
 * restarts the 50 s interval at that moment. */
TEST_F(TimerTriggerTest, ActivationsFollowTheModeThenInForce)
{
	t = timer_trigger_alloc(0, 50, 3);
	ASSERT_EQ(timer_trigger_start(t, record_handler), 0);
	g_switch_to_fast_at = 1;
	// 50 s and 100 s are slow activations; the switch at 100 s gives 103 s and 106 s, and the
	// clock stops 1 s into the next fast interval.
	lv_test_clock_advance(107000);
	EXPECT_TRUE(t->flags & TRIG_FAST);
	EXPECT_EQ(g_fired_at, (std::vector<int64_t>{50000, 100000, 103000, 106000}));

	t->go_slow(t);
	lv_test_clock_advance(50000);
	// 107000 plus 50000: the slow interval counts from the go_slow call, not from the last
	// activation at 106000.
	EXPECT_EQ(g_fired_at.back(), 157000);
	EXPECT_EQ(remaining(), 50000);
}

TEST_F(TimerTriggerTest, ActivationWithoutHandlerStaysSilentUntilRearmed)
{
	t = timer_trigger_alloc(0, 50, 3);
	ASSERT_EQ(timer_trigger_start(t, nullptr), 0);
	auto cap = capture([&] { lv_test_clock_advance(50000); });
	EXPECT_EQ(cap.out, "linkvane: WARN: Activated callback is NULL\n");
	EXPECT_FALSE(tt()->timer.pending);
	// Unlike after a stop, the mode change arms the timer here, although it was not pending.
	t->go_fast(t);
	EXPECT_EQ(remaining(), 3000);
}

} // namespace
