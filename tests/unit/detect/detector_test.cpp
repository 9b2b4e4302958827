#include <gtest/gtest.h>

#include "detect/detector.h"
#include "unit/detect/recording_trigger.h"

namespace
{

struct test_detector {
	struct detector head;
	int detect_calls;
	int detect_result;
};

std::vector<std::string> g_results;

void record_result(struct detector *, int result)
{
	g_results.push_back(detector_result_name(result));
}

class DetectorTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		g_results.clear();
		dt = {};
		detector_init(&dt.head);
		dt.head.detect = [](struct detector *d) {
			auto *td = reinterpret_cast<test_detector *>(d);
			td->detect_calls++;
			return td->detect_result;
		};
		dt.head.on_result = record_result;
		recording_trigger_init(&a, &journal, "a");
		recording_trigger_init(&b, &journal, "b");
	}

	std::vector<std::string> order() const
	{
		std::vector<std::string> names;
		struct list_head *p;
		list_for_each(p, &dt.head.triggers)
		{
			names.push_back(as_rec(list_entry(p, struct trigger, list))->name);
		}
		return names;
	}

	test_detector dt;
	recording_trigger a, b;
	std::vector<std::string> journal;
};

TEST_F(DetectorTest, AddTwiceKeepsOneCopyAndDelThenAddMovesToTail)
{
	ASSERT_EQ(dt.head.add_trig, detector_add_trig);
	ASSERT_EQ(dt.head.del_trig, detector_del_trig);
	EXPECT_EQ(detector_add_trig(&dt.head, &a.head), 0);
	EXPECT_EQ(detector_add_trig(&dt.head, &b.head), 0);
	EXPECT_EQ(detector_add_trig(&dt.head, &a.head), -1);
	EXPECT_EQ(order(), (std::vector<std::string>{"a", "b"}));
	EXPECT_EQ(a.head.detector, &dt.head);

	EXPECT_EQ(detector_del_trig(&dt.head, &a.head), 0);
	EXPECT_EQ(a.head.list.next, &a.head.list) << "a removed trigger links to itself";
	EXPECT_EQ(a.head.detector, &dt.head) << "the detector pointer is left as it was";
	EXPECT_EQ(detector_del_trig(&dt.head, &a.head), -1);
	EXPECT_EQ(detector_add_trig(&dt.head, &a.head), 0);
	EXPECT_EQ(order(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(DetectorTest, HandleTriggerRunsTheDetectorsCheck)
{
	EXPECT_EQ(detector_handle_trigger(&a.head), -1) << "never added: nothing to run";
	EXPECT_EQ(dt.detect_calls, 0);

	ASSERT_EQ(detector_add_trig(&dt.head, &a.head), 0);
	dt.detect_result = -2;
	EXPECT_EQ(detector_handle_trigger(&a.head), -2);
	EXPECT_EQ(dt.detect_calls, 1);

	dt.head.detect = nullptr;
	EXPECT_EQ(detector_handle_trigger(&a.head), -1);
}

TEST_F(DetectorTest, NotificationsFollowTheContract)
{
	ASSERT_EQ(detector_add_trig(&dt.head, &a.head), 0);
	ASSERT_EQ(detector_add_trig(&dt.head, &b.head), 0);

	detector_report(&dt.head, DT_SUCCEEDED);
	EXPECT_EQ(journal, (std::vector<std::string>{"a.succeeded", "b.succeeded", "a.go_slow",
	                                             "b.go_slow"}));
	journal.clear();
	detector_report(&dt.head, DT_TIMEOUT);
	EXPECT_EQ(journal,
	          (std::vector<std::string>{"a.failed", "b.failed", "a.go_fast", "b.go_fast"}));
	EXPECT_EQ(g_results,
	          (std::vector<std::string>{"Detection Succeeded", "Detection Timeout"}));
}

TEST_F(DetectorTest, StartStopFreeWalkTheListInTheirOrder)
{
	ASSERT_EQ(detector_add_trig(&dt.head, &a.head), 0);
	ASSERT_EQ(detector_add_trig(&dt.head, &b.head), 0);
	b.head.go_fast = nullptr; /* an empty slot is skipped */

	detector_start_triggers(&dt.head);
	EXPECT_EQ(a.head.handler, detector_handle_trigger);
	detector_stop_triggers(&dt.head);
	detector_notify_triggers(&dt.head, &trigger::go_fast);
	detector_free_triggers(&dt.head, "test_free");
	EXPECT_EQ(journal, (std::vector<std::string>{"a.start", "b.start", "b.stop", "a.stop",
	                                             "a.go_fast", "a.free", "b.free"}));
	EXPECT_TRUE(list_empty(&dt.head.triggers));
}

TEST(DetectorNames, TableMatchesResults)
{
	EXPECT_STREQ(detector_result_name(DT_UNKNOWN), "Unknown");
	EXPECT_STREQ(detector_result_name(DT_SUCCEEDED), "Detection Succeeded");
	EXPECT_STREQ(detector_result_name(DT_FAILED), "Detection Failed");
	EXPECT_STREQ(detector_result_name(DT_TIMEOUT), "Detection Timeout");
	EXPECT_STREQ(detector_result_name(42), "Unknown");
}

} // namespace
