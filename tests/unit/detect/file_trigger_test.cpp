/*
 * Drives the file trigger with real writes to a temporary directory and with virtual time. A write
 * is noticed by the file watch, which arms the trigger's timer, and the handler runs when that
 * timer ends. Tests therefore write, let the due work run, read the time left and then move the
 * clock. The watch has to be set up before a trigger is started and has to outlive it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" {
#include <libubox/uloop.h>
}

#include "core/container_of.h"
#include "detect/file_trigger.h"
#include "platform/testing/lv_test_clock.h"
#include "unit/core/capture.h"
#include "watch/file_watch.h"

namespace
{

int g_activations;

int count_handler(struct trigger *)
{
	g_activations++;
	return 0;
}

class FileTriggerTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/lv-ft-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		ASSERT_EQ(file_watch_init(), 0);
		lv_test_clock_start();
		g_activations = 0;
		t = file_trigger_alloc(dir.c_str(), "resolv.conf.auto", 3);
		ASSERT_NE(t, nullptr);
	}
	void TearDown() override
	{
		// TearDown also runs when an assertion in SetUp fails, and t is still null then. The
		// trigger goes before the watch it may be registered with.
		if (t)
			file_trigger_free(t);
		file_watch_destroy();
		lv_test_clock_stop();
		std::string cmd = "rm -rf '" + dir + "'";
		(void)system(cmd.c_str());
	}
	file_trigger *ft() const
	{
		return LV_CONTAINER_OF(t, file_trigger, head);
	}
	void write_file(const char *content)
	{
		std::string path = dir + "/resolv.conf.auto";
		FILE *f = fopen(path.c_str(), "w");
		ASSERT_NE(f, nullptr);
		fputs(content, f);
		fclose(f);
	}
	/* the watch reports a change as soon as the write is done; this serves it */
	int64_t armed_after_change()
	{
		lv_test_clock_run_due();
		// The time left in ms, or -1 when the change did not arm the timer.
		return ft()->timer.pending ? uloop_timeout_remaining64(&ft()->timer) : -1;
	}

	std::string dir;
	struct trigger *t = nullptr;
};

/* two changes 1 s apart, delay 3 s: one activation, 3 s after the second */
TEST_F(FileTriggerTest, BurstOfChangesGivesOneActivationAfterTheLast)
{
	EXPECT_EQ(t->rearm, nullptr);
	ASSERT_EQ(file_trigger_start(t, count_handler), 0);
	write_file("nameserver 192.0.2.1\n");
	EXPECT_EQ(armed_after_change(), 3000);

	lv_test_clock_advance(1000);
	write_file("nameserver 192.0.2.2\n");
	// The timer had 2000 ms left; a full 3000 shows that it was started again and not just left to
	// run.
	EXPECT_EQ(armed_after_change(), 3000) << "second change restarts";
	// Goes to 1 ms before the end and then over it, which pins the delay to exactly 3000 ms.
	lv_test_clock_advance(2999);
	EXPECT_EQ(g_activations, 0);
	lv_test_clock_advance(1);
	EXPECT_EQ(g_activations, 1);
	EXPECT_FALSE(ft()->timer.pending);
}

TEST_F(FileTriggerTest, SameContentDoesNotArmAndStopCancelsPending)
{
	// Written before the start, so that the trigger has this content to compare the next write
	// with.
	write_file("nameserver 192.0.2.1\n");
	ASSERT_EQ(file_trigger_start(t, count_handler), 0);
	write_file("nameserver 192.0.2.1\n"); /* unchanged content */
	EXPECT_EQ(armed_after_change(), -1);

	write_file("nameserver 192.0.2.9\n");
	EXPECT_EQ(armed_after_change(), 3000);
	EXPECT_EQ(file_trigger_stop(t), 0);
	EXPECT_FALSE(ft()->timer.pending);
	write_file("nameserver 192.0.2.3\n");
	EXPECT_EQ(armed_after_change(), -1) << "stopped: not watching any more";
	// Well past the 3 s delay, so a timer that survived the stop would have called the handler.
	lv_test_clock_advance(10000);
	EXPECT_EQ(g_activations, 0);
}

TEST_F(FileTriggerTest, RefusedFileFailsStartAndModeFlagsOnlyToggle)
{
	// A relative directory is accepted by the alloc and refused only at the start, so the record
	// still has to be freed.
	struct trigger *bad = file_trigger_alloc("relative/dir", "x", 3);
	ASSERT_NE(bad, nullptr);
	int r = 0;
	auto cap = capture([&] { r = file_trigger_start(bad, count_handler); });
	EXPECT_EQ(r, -1);
	EXPECT_NE(cap.err.find("linkvane: ERR: Failed to start FILE_TRIGGER: relative/dir/x\n"),
	          std::string::npos)
	        << cap.err;
	file_trigger_free(bad);

	t->go_fast(t);
	EXPECT_EQ(t->flags & TRIG_FAST, TRIG_FAST);
	// Changing pace touches the flag alone; a file trigger has no poll to speed up.
	EXPECT_FALSE(ft()->timer.pending);
	t->go_slow(t);
	EXPECT_EQ(t->flags & TRIG_FAST, 0);
}

TEST_F(FileTriggerTest, ActivationWithoutHandlerOnlyWarns)
{
	// Calls the timer callback directly on a trigger that was never started, so no handler has
	// been set.
	auto cap = capture([&] { ft()->timer.cb(&ft()->timer); });
	EXPECT_EQ(g_activations, 0);
	EXPECT_EQ(cap.out, "linkvane: WARN: Activated callback is NULL\n");
}

} // namespace
