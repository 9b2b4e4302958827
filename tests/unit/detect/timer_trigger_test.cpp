#include <gtest/gtest.h>

extern "C" {
#include <libubox/uloop.h>
}

#include "core/container_of.h"
#include "detect/timer_trigger.h"
#include "unit/core/capture.h"

namespace
{

int g_fired;
int g_switch_to_fast;

int count_handler(struct trigger *t)
{
	g_fired++;
	if (g_switch_to_fast)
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
		g_fired = 0;
		g_switch_to_fast = 0;
	}
	void TearDown() override
	{
		if (t)
			timer_trigger_free(t);
		uloop_done();
	}
	timer_trigger *tt() const
	{
		return LV_CONTAINER_OF(t, timer_trigger, head);
	}
	int64_t remaining() const
	{
		return uloop_timeout_remaining64(&tt()->timer);
	}
	void fire()
	{
		uloop_timeout_cancel(&tt()->timer); /* as the loop does before calling back */
		tt()->timer.cb(&tt()->timer);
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
	EXPECT_EQ(t->list.next, &t->list);

	ASSERT_EQ(timer_trigger_start(t, count_handler), 0);
	EXPECT_GT(remaining(), 1799000);
	EXPECT_LE(remaining(), 1800000);
	t->go_fast(t);
	EXPECT_GT(remaining(), 2900);
	EXPECT_LE(remaining(), 3000);

	struct trigger *z = timer_trigger_alloc(0, 0, 0);
	ASSERT_NE(z, nullptr);
	EXPECT_EQ(LV_CONTAINER_OF(z, timer_trigger, head)->slow, 0);
	EXPECT_EQ(LV_CONTAINER_OF(z, timer_trigger, head)->fast, 0);
	timer_trigger_free(z);
}

TEST_F(TimerTriggerTest, ModeSwitchOnlyRestartsOnARealChange)
{
	t = timer_trigger_alloc(TRIG_FAST, 50, 3);
	ASSERT_EQ(timer_trigger_start(t, count_handler), 0);
	struct timeval armed = tt()->timer.time;
	t->go_fast(t); /* already fast */
	EXPECT_EQ(tt()->timer.time.tv_sec, armed.tv_sec);
	EXPECT_EQ(tt()->timer.time.tv_usec, armed.tv_usec);
	t->go_slow(t);
	EXPECT_FALSE(t->flags & TRIG_FAST);
	EXPECT_GT(remaining(), 49000);
	armed = tt()->timer.time;
	t->go_slow(t); /* already slow */
	EXPECT_EQ(tt()->timer.time.tv_usec, armed.tv_usec);
	EXPECT_EQ(tt()->timer.time.tv_sec, armed.tv_sec);

	/* a stopped trigger ignores both, the flag included; the mode survives stop/start */
	ASSERT_EQ(timer_trigger_stop(t), 0);
	EXPECT_EQ(timer_trigger_stop(t), -1);
	t->go_fast(t);
	EXPECT_FALSE(t->flags & TRIG_FAST);
	EXPECT_FALSE(tt()->timer.pending);
	ASSERT_EQ(timer_trigger_start(t, count_handler), 0);
	EXPECT_GT(remaining(), 49000);
}

TEST_F(TimerTriggerTest, StartOnRunningTriggerFailsButReplacesHandler)
{
	t = timer_trigger_alloc(0, 50, 3);
	ASSERT_EQ(timer_trigger_start(t, count_handler), 0);
	EXPECT_EQ(timer_trigger_start(t, other_handler), -1);
	EXPECT_EQ(t->handler, other_handler);
}

TEST_F(TimerTriggerTest, ActivationCallsHandlerAndRearmsWithTheModeThenInForce)
{
	t = timer_trigger_alloc(0, 50, 3);
	ASSERT_EQ(timer_trigger_start(t, count_handler), 0);
	fire();
	EXPECT_EQ(g_fired, 1);
	EXPECT_GT(remaining(), 49000);

	g_switch_to_fast = 1; /* the check decides inside the activation */
	fire();
	EXPECT_EQ(g_fired, 2);
	EXPECT_TRUE(t->flags & TRIG_FAST);
	EXPECT_LE(remaining(), 3000);
	EXPECT_GT(remaining(), 2900);
}

TEST_F(TimerTriggerTest, ActivationWithoutHandlerStaysSilentUntilRearmed)
{
	t = timer_trigger_alloc(0, 50, 3);
	ASSERT_EQ(timer_trigger_start(t, nullptr), 0);
	auto cap = capture([&] { fire(); });
	EXPECT_EQ(cap.out, "linkvane: WARN: Activated callback is NULL\n");
	EXPECT_FALSE(tt()->timer.pending);
	t->go_fast(t);
	EXPECT_TRUE(tt()->timer.pending);
}

TEST_F(TimerTriggerTest, RealLoopDispatchFiresRepeatedly)
{
	t = timer_trigger_alloc(0, 0, 0); /* zero intervals: every loop iteration */
	ASSERT_EQ(timer_trigger_start(t, count_handler), 0);
	for (int i = 0; i < 3; i++)
		uloop_run_timeout(100);
	EXPECT_GE(g_fired, 2);
}

} // namespace
