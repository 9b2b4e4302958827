/* The forwarding-statistics trigger on the test clock, reading its counters
 * through a real raw socket from libfwdstat (file source). */

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libubox/uloop.h>
}

#include "core/container_of.h"
#include "core/log.h"
#include "detect/fwd_stat_trigger.h"
#include "platform/testing/lv_test_clock.h"
#include "unit/core/capture.h"

namespace
{

// Holds absolute clock values, so tests subtract their own start time.
std::vector<int64_t> g_activations; /* virtual ms of each handler call */

int record_activation(struct trigger *)
{
	g_activations.push_back(lv_test_clock_now_ms());
	return 0;
}

// Each test gets its own counter file, a running loop and the virtual clock. Tests change rx_ and
// tx_, write them out and advance the clock; the trigger then reads the file through its socket
// when a poll is due.
class FwdStatTriggerTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// Tries the kind of socket the counters are read through, so that a run without the
		// privilege skips instead of failing in each test.
		const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
		if (raw < 0)
			GTEST_SKIP() << "no raw sockets here (needs CAP_NET_RAW)";
		close(raw);
		dir_ = std::filesystem::temp_directory_path() /
		       ("fwd_stat_trigger_test." + std::to_string(getpid()));
		std::filesystem::create_directories(dir_);
		file_ = (dir_ / "counters").string();
		// Set before any trigger starts, since the start already reads the counters for its
		// baseline.
		setenv("LV_FWDSTAT_FILE", file_.c_str(), 1);
		unsetenv("LV_FWDSTAT_LEN");
		write_counters();
		saved_level_ = g_log_level;
		lv_log_set_level(LV_LOG_ERR);
		ASSERT_EQ(uloop_init(), 0);
		lv_test_clock_start();
		g_activations.clear();
	}
	void TearDown() override
	{
		// Tests may leave the level at debug; it is lowered while the trigger is freed, and the
		// saved level comes back at the end.
		lv_log_set_level(LV_LOG_ERR);
		if (t)
			fwd_stat_trigger_free(t);
		lv_test_clock_stop();
		uloop_done();
		lv_log_set_level(saved_level_);
		unsetenv("LV_FWDSTAT_FILE");
		std::filesystem::remove_all(dir_);
	}

	/* a trigger started in slow mode with the given flag sets */
	void start_slow(int slow, int fast)
	{
		t = fwd_stat_trigger_alloc(slow, fast);
		ASSERT_NE(t, nullptr);
		// A new trigger has the fast flags, so it is switched before the start, and its first poll
		// then comes after the slow interval.
		t->go_slow(t);
		ASSERT_EQ(fwd_stat_trigger_start(t, record_activation), 0);
		t0_ = lv_test_clock_now_ms();
	}
	fwd_stat_trigger *fst() const
	{
		return LV_CONTAINER_OF(t, fwd_stat_trigger, head);
	}
	// Rewrites the whole file with the running totals, not the differences; the trigger works out
	// the differences itself.
	void write_counters()
	{
		std::ofstream(file_) << rx_ << " " << tx_ << "\n";
	}
	/* the counters move by (rx, tx), then one slow poll interval passes */
	void slow_poll(uint32_t rx, uint32_t tx, int times = 1)
	{
		for (int i = 0; i < times; i++) {
			// The counters change before the clock moves, so the poll at the end of the interval
			// sees this step as one sample.
			rx_ += rx;
			tx_ += tx;
			write_counters();
			lv_test_clock_advance(FWD_STAT_SLOW_MS);
		}
	}
	int64_t since_start(size_t activation) const
	{
		return g_activations.at(activation) - t0_;
	}

	struct trigger *t = nullptr;
	std::filesystem::path dir_;
	std::string file_;
	// Wider than the 32 bits the trigger sees, so that a test can let a total run past 2^32.
	uint64_t rx_ = 1000, tx_ = 1000;
	int64_t t0_ = 0;
	int saved_level_ = LV_LOG_ERR;
};

TEST_F(FwdStatTriggerTest, FiveBadSamplesActivateFourDoNot)
{
	// For tx 100 the limit is 100 - 100/10 = 90, so rx 89 is bad and rx 90 is not.
	struct {
		uint32_t rx, tx;
		bool bad;
	} cases[] = {
	        {89, 100, true},  /* rx below tx - tx/10 */
	        {90, 100, false}, /* exactly a tenth behind is fine */
	        {500, 0, true},   /* tx did not move, whatever rx did */
	        {0, 0, true},     /* idle, recorded with FWD_STAT_SAMPLE_IDLE */
	        {100, 100, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "rx " << c.rx << " tx " << c.tx);
		g_activations.clear();
		start_slow(FWD_STAT_SAMPLE_IDLE, FWD_STAT_SAMPLE_IDLE | TRIG_FAST);
		// Four samples must not activate even if all are bad; the fifth completes the set that is
		// judged.
		slow_poll(c.rx, c.tx, 4);
		EXPECT_EQ(fst()->filled, 4u);
		EXPECT_TRUE(g_activations.empty());
		slow_poll(c.rx, c.tx);
		ASSERT_EQ(g_activations.size(), c.bad ? 1u : 0u);
		if (c.bad) {
			// The activation falls on the same virtual ms as the fifth poll, so no extra delay is
			// added between them.
			EXPECT_EQ(since_start(0), 5 * FWD_STAT_SLOW_MS);
			EXPECT_EQ(fst()->count, 1);
		}
		// A new trigger for each row, so no samples carry over; t is nulled because TearDown would
		// free it again.
		fwd_stat_trigger_free(t);
		t = nullptr;
	}
}

TEST_F(FwdStatTriggerTest, IdleLinkActivatesOnlyWhenIdlePollsAreRecorded)
{
	/* slow flags 0: polls without tx are not recorded, and the 600 s rule
	 * never applies before a first activation */
	start_slow(0, TRIG_FAST);
	// 70 polls of 10 s are 700 s, long enough for the 600 s rule to show if it did apply.
	slow_poll(0, 0, 70);
	EXPECT_EQ(fst()->filled, 0u);
	EXPECT_TRUE(g_activations.empty());
	fwd_stat_trigger_free(t);
	g_activations.clear();

	start_slow(FWD_STAT_SAMPLE_IDLE, FWD_STAT_SAMPLE_IDLE | TRIG_FAST);
	// Five recorded idle polls count as bad samples, which gives 5 * 10000 ms.
	slow_poll(0, 0, 5);
	ASSERT_EQ(g_activations.size(), 1u);
	EXPECT_EQ(since_start(0), 50000);
}

TEST_F(FwdStatTriggerTest, ActivatesAtTheFirstSlowPollMoreThan600sAfterTheLast)
{
	start_slow(FWD_STAT_SAMPLE_IDLE, FWD_STAT_SAMPLE_IDLE | TRIG_FAST);
	// Also 700 s, here with samples that are recorded and good.
	slow_poll(100, 100, 70); /* good traffic from the start: no activation at all */
	EXPECT_TRUE(g_activations.empty());
	for (int i = 0; i < 2; i++) {
		// With rx at 0 each sample is bad, so five of them activate. Clearing the history
		// afterwards makes the second round need five new ones, while the count of activations
		// goes on to 2.
		slow_poll(0, 100, 5);
		t->succeeded(t); /* as the detector does: history cleared, new baseline */
	}
	ASSERT_EQ(g_activations.size(), 2u);
	EXPECT_EQ(fst()->count, 2);
	const int64_t last = g_activations.back();

	lv_log_set_level(LV_LOG_DBG);
	auto cap = capture([&] {
		// The 60th poll comes exactly 600 s after the last activation and does nothing, because
		// the elapsed time must be greater. The next poll, at 610 s, activates although the
		// traffic is good.
		slow_poll(100, 100, 60); /* 600 s later: not more than 600 */
		EXPECT_EQ(g_activations.size(), 2u);
		slow_poll(100, 100);
	});
	ASSERT_EQ(g_activations.size(), 3u);
	EXPECT_EQ(g_activations.back() - last, 610000);
	EXPECT_NE(cap.out.find("[activator] FWD_STAT_STRIGGER activated: 1th time"),
	          std::string::npos)
	        << cap.out;
	// The sample of this last poll is balanced, so the elapsed time is the only ground for the
	// activation.
	EXPECT_NE(cap.out.find("[counter] mode=0x4  t=2, rx=100  tx=100"), std::string::npos);
	EXPECT_NE(cap.out.find("[check_online] cnt=0"), std::string::npos);
}

TEST_F(FwdStatTriggerTest, DifferencesWrapAt32Bits)
{
	// The baseline is taken at the start, just below the wrap.
	tx_ = 4294967290u; /* 6 below 2^32 */
	write_counters();
	start_slow(FWD_STAT_SAMPLE_IDLE, FWD_STAT_SAMPLE_IDLE | TRIG_FAST);
	tx_ = (uint64_t{1} << 32) + 10; /* the module reports it as 10 */
	rx_ += 16;
	write_counters();
	lv_log_set_level(LV_LOG_DBG);
	auto cap = capture([&] { lv_test_clock_advance(FWD_STAT_SLOW_MS); });
	// Modulo 2^32, 10 - 4294967290 is 16, the true amount sent. Without the wrap the step would
	// look huge and rx would seem far behind.
	EXPECT_EQ(fst()->tx_history[0], 16u);
	EXPECT_EQ(fst()->rx_history[0], 16u);
	// The baseline keeps the counter as it was read, not the running 64-bit total.
	EXPECT_EQ(fst()->baseline.tx, 10u);
	EXPECT_NE(cap.out.find("[print_cnts] cur=1/1  cnts=[ 16/16    0/0 "), std::string::npos)
	        << cap.out;
}

TEST_F(FwdStatTriggerTest, FastModeActivatesAtEveryPollAndFreezesTheHistory)
{
	t = fwd_stat_trigger_alloc(FWD_STAT_SAMPLE_IDLE, FWD_STAT_SAMPLE_IDLE | TRIG_FAST);
	ASSERT_EQ(t->flags, FWD_STAT_SAMPLE_IDLE | TRIG_FAST);
	ASSERT_EQ(fwd_stat_trigger_start(t, record_activation), 0);
	const int64_t t0 = lv_test_clock_now_ms();
	// Polls come at 3, 6 and 9 s within the 10 s, so there are three activations.
	slow_poll(5, 5, 1); /* 10 s at 3 s polls */
	ASSERT_EQ(g_activations.size(), 3u);
	for (size_t i = 0; i < g_activations.size(); i++)
		EXPECT_EQ(g_activations[i] - t0, int64_t(i + 1) * FWD_STAT_FAST_MS);
	// No sample is stored and the baseline stays at 1000 although tx has reached 1005: fast mode
	// does not judge traffic, it activates at each poll.
	EXPECT_EQ(fst()->filled, 0u);
	EXPECT_EQ(fst()->baseline.tx, 1000u);
	EXPECT_EQ(fst()->count, 3);
}

TEST_F(FwdStatTriggerTest, SucceededInFastModeRestartsInSlowModeSlowOnlyRearms)
{
	t = fwd_stat_trigger_alloc(FWD_STAT_SAMPLE_IDLE, FWD_STAT_SAMPLE_IDLE | TRIG_FAST);
	ASSERT_EQ(fwd_stat_trigger_start(t, record_activation), 0);
	lv_test_clock_advance(FWD_STAT_FAST_MS);
	ASSERT_EQ(fst()->count, 1);
	// Moves tx to 1007, so that a baseline read anew can be told from the old 1000.
	tx_ += 7;
	write_counters();

	lv_log_set_level(LV_LOG_DBG);
	auto cap = capture([&] { t->succeeded(t); });
	char p[32];
	snprintf(p, sizeof(p), "%p", static_cast<void *>(t));
	// The log order shows that the switch is a full stop and start, which is also why the count
	// returns to 0 and the poll gets a whole slow interval. The handler has to survive it.
	EXPECT_EQ(cap.out, std::string("linkvane: dbg: [fwd_stat_trigger_stop] FWD_STAT_TRIGGER "
	                               "stopped: ") +
	                           p +
	                           "\nlinkvane: dbg: [fwd_stat_trigger_start] FWD_STAT_TRIGGER "
	                           "starting: " +
	                           p +
	                           "\nlinkvane: dbg: [fwd_stat_trigger_start] FWD_STAT_TRIGGER "
	                           "started: " +
	                           p + "\n");
	EXPECT_EQ(t->flags, FWD_STAT_SAMPLE_IDLE);
	EXPECT_EQ(t->handler, record_activation);
	EXPECT_EQ(fst()->count, 0);
	EXPECT_EQ(fst()->baseline.tx, 1007u);
	EXPECT_EQ(uloop_timeout_remaining64(&fst()->poll_timer), FWD_STAT_SLOW_MS);

	/* slow mode: history and baseline anew, the poll keeps its due time */
	slow_poll(100, 100, 2);
	// Puts the call in the middle of an interval: of the 10000 ms, 6000 are left, and that is what
	// the last check expects.
	lv_test_clock_advance(4000);
	tx_ += 50;
	write_counters();
	auto quiet = capture([&] { t->succeeded(t); });
	// Still at debug level, so an empty output means that no stop or start took place.
	EXPECT_EQ(quiet.out, "");
	EXPECT_EQ(fst()->filled, 0u);
	EXPECT_EQ(fst()->tx_history[0], 0u);
	EXPECT_EQ(fst()->baseline.tx, tx_);
	EXPECT_EQ(uloop_timeout_remaining64(&fst()->poll_timer), 6000);
}

TEST_F(FwdStatTriggerTest, FailedInSlowModeGoesFastAndForgetsTheSamples)
{
	start_slow(FWD_STAT_SAMPLE_IDLE, FWD_STAT_SAMPLE_IDLE | TRIG_FAST);
	slow_poll(100, 100, 3);
	// 9000 ms of the slow interval remain here; the 3000 expected below shows that the poll was
	// armed again.
	lv_test_clock_advance(1000);
	t->failed(t);
	EXPECT_EQ(t->flags, FWD_STAT_SAMPLE_IDLE | TRIG_FAST);
	EXPECT_EQ(fst()->cur, 0u);
	EXPECT_EQ(fst()->filled, 0u);
	// Only cur and filled are reset, so old values in the slots mean nothing until filled covers
	// them again.
	EXPECT_EQ(fst()->tx_history[2], 100u) << "the slots keep their values";
	EXPECT_EQ(uloop_timeout_remaining64(&fst()->poll_timer), FWD_STAT_FAST_MS);
	lv_test_clock_advance(FWD_STAT_FAST_MS);
	EXPECT_EQ(g_activations.size(), 1u);

	/* fast flags without FWD_STAT_SAMPLE_IDLE: the samples and the poll stay */
	fwd_stat_trigger_free(t);
	start_slow(0, TRIG_FAST);
	slow_poll(100, 100, 3);
	lv_test_clock_advance(1000);
	t->failed(t);
	EXPECT_EQ(t->flags, TRIG_FAST);
	EXPECT_EQ(fst()->filled, 3u);
	// The flags say fast, but the pending poll still ends when it was due, after 9000 ms.
	EXPECT_EQ(uloop_timeout_remaining64(&fst()->poll_timer), FWD_STAT_SLOW_MS - 1000);
}

TEST_F(FwdStatTriggerTest, AStoppedTriggerArmsNothingAndFreesClean)
{
	t = fwd_stat_trigger_alloc(FWD_STAT_SAMPLE_IDLE, FWD_STAT_SAMPLE_IDLE | TRIG_FAST);
	ASSERT_EQ(fwd_stat_trigger_start(t, record_activation), 0);
	/* a poll has armed the activation: stop takes it back */
	fst()->poll_timer.cb(&fst()->poll_timer);
	// A poll does not call the handler itself but arms a second timer. The loop has not run since,
	// so that timer is still pending when stop is called.
	ASSERT_TRUE(fst()->activation_timer.pending);
	ASSERT_EQ(fwd_stat_trigger_stop(t), 0);
	// Stopping twice is reported with -1 and changes nothing.
	EXPECT_EQ(fwd_stat_trigger_stop(t), -1);
	EXPECT_FALSE(fst()->activation_timer.pending);
	EXPECT_FALSE(fst()->poll_timer.pending);

	/* results of checks someone else asked for, while stopped */
	t->failed(t);
	t->go_slow(t);
	t->failed(t);
	// The flags follow the results even while stopped, so a later start would use the right pace;
	// no timer may be armed for that.
	EXPECT_EQ(t->flags, FWD_STAT_SAMPLE_IDLE | TRIG_FAST);
	t->succeeded(t);
	EXPECT_EQ(t->flags, FWD_STAT_SAMPLE_IDLE);
	t->succeeded(t);
	EXPECT_FALSE(fst()->running);
	EXPECT_FALSE(fst()->poll_timer.pending);
	EXPECT_FALSE(fst()->activation_timer.pending);
	fwd_stat_trigger_free(t);
	t = nullptr;
	/* an armed timer of the freed record would run here (and ASan tell) */
	lv_test_clock_advance(30000);
	EXPECT_TRUE(g_activations.empty());
}

TEST_F(FwdStatTriggerTest, ActivationWithoutHandlerWarns)
{
	t = fwd_stat_trigger_alloc(FWD_STAT_SAMPLE_IDLE, FWD_STAT_SAMPLE_IDLE | TRIG_FAST);
	ASSERT_EQ(fwd_stat_trigger_start(t, nullptr), 0);
	lv_log_set_level(LV_LOG_WARN);
	auto cap = capture([&] { lv_test_clock_advance(FWD_STAT_FAST_MS); });
	EXPECT_EQ(cap.out, "linkvane: WARN: Activated callback is NULL\n");
	// The activation is counted although there was no handler to call.
	EXPECT_EQ(fst()->count, 1);
}

TEST_F(FwdStatTriggerTest, ReadsTheRecordOrFailsWithAnAllZeroOne)
{
	rx_ = 11;
	tx_ = 22;
	write_counters();
	// An empty file name stands for the fixture's own counter file, null for no source at all, and
	// other text is used as a path.
	struct {
		const char *file; /* null: no counter source, the kernel answers */
		const char *len;  /* bytes the source copies at most */
		int rc;
		uint32_t rx, tx;
		const char *err;
	} cases[] = {
	        {"", nullptr, 0, 11, 22, ""},
	        {"", "36", 0, 11, 22, ""},
	        {"", "28", 0, 11, 22, ""}, /* just reaches tx */
	        {"", "24", -1, 0, 0, "Failed to get statistics: No data available"},
	        {"", "0", -1, 0, 0, "Failed to get statistics: No data available"},
	        {nullptr, nullptr, -1, 0, 0, "Failed to get statistics: Protocol not available"},
	        {"/nonexistent", nullptr, -1, 0, 0, "Failed to get statistics: Input/output error"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message()
		             << (c.file ? c.file : "(none)") << " len " << (c.len ? c.len : "-"));
		if (!c.file)
			unsetenv("LV_FWDSTAT_FILE");
		else
			setenv("LV_FWDSTAT_FILE", *c.file ? c.file : file_.c_str(), 1);
		if (c.len)
			setenv("LV_FWDSTAT_LEN", c.len, 1);
		else
			unsetenv("LV_FWDSTAT_LEN");
		fwd_stats s;
		// Filled with ones, so the zeros expected after a failure must have been written by the
		// call itself.
		memset(&s, 0xff, sizeof(s));
		int rc = 0;
		auto cap = capture([&] { rc = get_fwd_stats(&s); });
		EXPECT_EQ(rc, c.rc);
		EXPECT_EQ(s.rx, c.rx);
		EXPECT_EQ(s.tx, c.tx);
		EXPECT_EQ(s.unused0[0], 0u);
		if (*c.err)
			EXPECT_EQ(cap.err,
			          std::string("linkvane: ERR: [get_fwd_stats] ") + c.err + "\n");
		else
			EXPECT_EQ(cap.err, "");
	}
}

TEST_F(FwdStatTriggerTest, WithoutCountersEveryPollFailsAndNothingActivates)
{
	unsetenv("LV_FWDSTAT_FILE");
	t = fwd_stat_trigger_alloc(FWD_STAT_SAMPLE_IDLE, FWD_STAT_SAMPLE_IDLE | TRIG_FAST);
	std::string err;
	auto cap = capture([&] {
		// The start succeeds although its baseline read fails, so counters that appear later can
		// still be picked up by a poll.
		ASSERT_EQ(fwd_stat_trigger_start(t, record_activation), 0);
		lv_test_clock_advance(3 * FWD_STAT_FAST_MS);
	});
	EXPECT_TRUE(g_activations.empty());
	const std::string line =
	        "linkvane: ERR: [get_fwd_stats] Failed to get statistics: Protocol not available\n";
	// One failed read at the start and three at 3, 6 and 9 s make four lines.
	EXPECT_EQ(cap.err, line + line + line + line) << "start, then one per poll";
	// A failed poll arms the next one at the usual interval.
	EXPECT_EQ(uloop_timeout_remaining64(&fst()->poll_timer), FWD_STAT_FAST_MS);
}

} // namespace
