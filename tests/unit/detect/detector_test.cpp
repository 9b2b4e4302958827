/*
 * Checks the generic detector and trigger code with a counting detector and triggers that write
 * their calls to a shared journal. The fixture builds one detector from a constant slot table and
 * two triggers, a and b, that belong to no list until a test adds them. A trigger reaches the
 * detector through its back pointer, and the detector reaches its triggers through its list, so
 * the tests look at both ends. The order of entries in the journal is part of what is tested.
 */
#include <gtest/gtest.h>

#include "detect/detector.h"
#include "unit/detect/recording_trigger.h"

namespace
{

// The generic record is embedded, so the code under test sees only head, and the detect callback
// gets back to the counters from it.
struct test_detector {
	struct detector head;
	int detect_calls;
	int detect_result;
};

std::vector<std::string> g_results;

// The lambda captures nothing and so converts to a plain function pointer. The start, stop and
// free slots stay null so that the call helpers have empty slots to skip.
constexpr struct detector k_slots = {
        .start = nullptr,
        .stop = nullptr,
        .detect =
                [](struct detector *d) {
	                // Steps from the embedded head to the record around it; this holds only for
	                // detectors that really are inside a test_detector.
	                auto *td = LV_CONTAINER_OF(d, test_detector, head);
	                td->detect_calls++;
	                return td->detect_result;
                },
        .free = nullptr,
        .add_trig = detector_add_trig,
        .del_trig = detector_del_trig,
        .owner = nullptr,
        .on_result = nullptr,
        .triggers = {},
};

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
		detector_setup(&dt.head, k_slots);
		// Set after detector_setup, which copies the table over the head and would put its null
		// on_result back.
		dt.head.on_result = record_result;
		recording_trigger_init(&a, &journal, "a");
		recording_trigger_init(&b, &journal, "b");
	}

	// Gives the names in list order, which is how the tests see where a trigger was linked.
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
	// A second add is refused and leaves the list as it was: a stays in front of b instead of
	// moving to the tail.
	EXPECT_EQ(detector_add_trig(&dt.head, &a.head), -1);
	EXPECT_EQ(order(), (std::vector<std::string>{"a", "b"}));
	EXPECT_EQ(a.head.detector, &dt.head);

	EXPECT_EQ(detector_del_trig(&dt.head, &a.head), 0);
	EXPECT_EQ(a.head.list.next, &a.head.list) << "a removed trigger links to itself";
	EXPECT_EQ(a.head.detector, nullptr) << "no longer the detector's";
	EXPECT_EQ(detector_handle_trigger(&a.head), -1) << "so its checks no longer run";
	EXPECT_EQ(detector_del_trig(&dt.head, &a.head), -1);
	EXPECT_EQ(detector_add_trig(&dt.head, &a.head), 0);
	// Deleting and adding again is what moves a trigger: the order a, b becomes b, a.
	EXPECT_EQ(order(), (std::vector<std::string>{"b", "a"}));
	EXPECT_EQ(a.head.detector, &dt.head);
}

/* the call helpers skip an empty slot and a null record; int ones give -1 */
TEST_F(DetectorTest, CallHelpersSkipEmptySlotsAndNullRecords)
{
	EXPECT_EQ(detector_call_detect(&dt.head), 0);
	EXPECT_EQ(dt.detect_calls, 1);
	EXPECT_EQ(detector_call_detect(nullptr), -1);
	// The start, stop and free calls return nothing, so the check here is that they come back
	// without calling through a null pointer.
	detector_call_start(&dt.head, this); /* empty slot */
	detector_call_stop(nullptr);
	detector_call_free(&dt.head);
	EXPECT_EQ(detector_call_add_trig(&dt.head, &a.head), 0);
	EXPECT_EQ(detector_call_add_trig(nullptr, &b.head), -1);
	EXPECT_EQ(detector_call_del_trig(&dt.head, &a.head), 0);

	EXPECT_EQ(trigger_call_start(&a.head, detector_handle_trigger), 0);
	EXPECT_EQ(trigger_call_stop(&a.head), 0);
	trigger_call(&a.head, &trigger::rearm); /* empty slot */
	trigger_call(&a.head, &trigger::go_fast);
	trigger_call(nullptr, &trigger::go_fast);
	trigger_call_free(&a.head);
	// With the slots cleared, the int helpers give -1 and the free helper does nothing, so the
	// journal keeps the single a.free from before.
	a.head.start = nullptr;
	a.head.stop = nullptr;
	a.head.free = nullptr;
	EXPECT_EQ(trigger_call_start(&a.head, detector_handle_trigger), -1);
	EXPECT_EQ(trigger_call_stop(&a.head), -1);
	trigger_call_free(&a.head);
	EXPECT_EQ(journal, (std::vector<std::string>{"a.start", "a.stop", "a.go_fast", "a.free"}));
}

TEST_F(DetectorTest, SetupCopiesTheSlotTableIntoAnEmptyHead)
{
	test_detector other;
	// A value that is not null, so that the null expected below must come from the setup.
	other.head.owner = this;
	detector_setup(&other.head, k_slots);
	EXPECT_EQ(other.head.detect, k_slots.detect);
	EXPECT_EQ(other.head.add_trig, detector_add_trig);
	EXPECT_EQ(other.head.owner, nullptr);
	EXPECT_TRUE(list_empty(&other.head.triggers));

	recording_trigger r;
	// Stale on purpose: trigger_init has to clear the link to a detector, or a fresh trigger would
	// seem to belong to one.
	r.head.detector = &dt.head;
	trigger_init(&r.head, k_recording_slots, TRIG_FAST | 4);
	EXPECT_EQ(r.head.list.next, &r.head.list);
	EXPECT_EQ(r.head.detector, nullptr);
	EXPECT_EQ(r.head.handler, nullptr);
	EXPECT_EQ(r.head.flags, TRIG_FAST | 4);
	EXPECT_EQ(r.head.go_fast, k_recording_slots.go_fast);
}

TEST_F(DetectorTest, HandleTriggerRunsTheDetectorsCheck)
{
	EXPECT_EQ(detector_handle_trigger(&a.head), -1) << "never added: nothing to run";
	EXPECT_EQ(dt.detect_calls, 0);

	ASSERT_EQ(detector_add_trig(&dt.head, &a.head), 0);
	// A value other than -1, so that a result passed through from detect differs from the answer
	// for having nothing to run.
	dt.detect_result = -2;
	EXPECT_EQ(detector_handle_trigger(&a.head), -2);
	EXPECT_EQ(dt.detect_calls, 1);

	// The trigger is still linked here; the missing detect slot alone gives -1.
	dt.head.detect = nullptr;
	EXPECT_EQ(detector_handle_trigger(&a.head), -1);
}

TEST_F(DetectorTest, NotificationsFollowTheContract)
{
	ASSERT_EQ(detector_add_trig(&dt.head, &a.head), 0);
	ASSERT_EQ(detector_add_trig(&dt.head, &b.head), 0);

	// A report goes over the list twice: every trigger hears the result first, and then every
	// trigger is told to change pace, slow after a success and fast after a timeout. A single pass
	// would give a.succeeded, a.go_slow, b.succeeded, b.go_slow.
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

	// Starting hands detector_handle_trigger to each trigger as its handler, which is how an
	// activation leads back to the detector's check.
	detector_start_triggers(&dt.head);
	EXPECT_EQ(a.head.handler, detector_handle_trigger);
	detector_stop_triggers(&dt.head);
	detector_notify_triggers(&dt.head, &trigger::go_fast);
	detector_free_triggers(&dt.head, "test_free");
	// Start and free go from head to tail, stop goes from tail to head. The cleared go_fast slot
	// of b leaves no entry, and the walk goes on past it.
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
	// A number outside the known results falls back to the name of DT_UNKNOWN.
	EXPECT_STREQ(detector_result_name(42), "Unknown");
}

} // namespace
