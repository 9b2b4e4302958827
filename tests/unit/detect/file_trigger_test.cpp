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
		g_activations = 0;
		t = file_trigger_alloc(dir.c_str(), "resolv.conf.auto", 3);
		ASSERT_NE(t, nullptr);
	}
	void TearDown() override
	{
		if (t)
			file_trigger_free(t);
		file_watch_destroy();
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
	/* runs the loop until the delay timer gets armed (or a bound passes) */
	bool wait_armed()
	{
		for (int i = 0; i < 50 && !ft()->timer.pending; i++)
			uloop_run_timeout(20);
		return ft()->timer.pending;
	}

	std::string dir;
	struct trigger *t = nullptr;
};

TEST_F(FileTriggerTest, BurstOfChangesGivesOneActivationAfterTheLast)
{
	EXPECT_EQ(t->rearm, nullptr);
	ASSERT_EQ(file_trigger_start(t, count_handler), 0);
	write_file("nameserver 192.0.2.1\n");
	ASSERT_TRUE(wait_armed());
	EXPECT_GT(uloop_timeout_remaining64(&ft()->timer), 2900);

	usleep(1000 * 1000);
	EXPECT_LT(uloop_timeout_remaining64(&ft()->timer), 2100);
	write_file("nameserver 192.0.2.2\n");
	for (int i = 0; i < 50 && uloop_timeout_remaining64(&ft()->timer) < 2900; i++)
		uloop_run_timeout(20);
	EXPECT_GT(uloop_timeout_remaining64(&ft()->timer), 2900) << "second change restarts";
	EXPECT_EQ(g_activations, 0);

	uloop_timeout_cancel(&ft()->timer); /* fire it now rather than waiting 3 s */
	ft()->timer.cb(&ft()->timer);
	EXPECT_EQ(g_activations, 1);
}

TEST_F(FileTriggerTest, SameContentDoesNotArmAndStopCancelsPending)
{
	write_file("nameserver 192.0.2.1\n");
	ASSERT_EQ(file_trigger_start(t, count_handler), 0);
	write_file("nameserver 192.0.2.1\n"); /* unchanged content */
	for (int i = 0; i < 10; i++)
		uloop_run_timeout(10);
	EXPECT_FALSE(ft()->timer.pending);

	write_file("nameserver 192.0.2.9\n");
	ASSERT_TRUE(wait_armed());
	EXPECT_EQ(file_trigger_stop(t), 0);
	EXPECT_FALSE(ft()->timer.pending);
	write_file("nameserver 192.0.2.3\n");
	for (int i = 0; i < 10; i++)
		uloop_run_timeout(10);
	EXPECT_FALSE(ft()->timer.pending) << "stopped: not watching any more";
	EXPECT_EQ(g_activations, 0);
}

TEST_F(FileTriggerTest, RefusedFileFailsStartAndModeFlagsOnlyToggle)
{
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
	EXPECT_FALSE(ft()->timer.pending);
	t->go_slow(t);
	EXPECT_EQ(t->flags & TRIG_FAST, 0);
}

TEST_F(FileTriggerTest, ActivationWithoutHandlerOnlyWarns)
{
	auto cap = capture([&] { ft()->timer.cb(&ft()->timer); });
	EXPECT_EQ(g_activations, 0);
	EXPECT_EQ(cap.out, "linkvane: WARN: Activated callback is NULL\n");
}

} // namespace
