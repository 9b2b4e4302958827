#include "sysinfo/devid.h"

#include <chrono>

#include <signal.h>
#include <time.h>
#include <sys/time.h>

#include "test_files.h"

extern "C" {
#include <libubox/uloop.h>
}
#include "platform/testing/lv_test_clock.h"

namespace
{

using sysinfo_test::LogCapture;

struct DevidTest : sysinfo_test::TempDirTest {
	void SetUp() override
	{
		TempDirTest::SetUp();
		sysinfo::devid_forget();
	}
	void TearDown() override
	{
		sysinfo::devid_forget();
		TempDirTest::TearDown();
	}
	/* runs a shell that counts its runs in dir/runs and prints text */
	const char *read(const std::string &text)
	{
		// The text travels as $1 (the second "sh" is $0), so the shell does not interpret its
		// characters, and '%s' adds no newline.
		script_ = "echo x >> '" + path("runs") + "'; printf '%s' \"$1\"";
		text_ = text;
		// c_str() arguments end at the first NUL, so for "abc", NUL, identity the shell prints
		// just abc, which gives length 3.
		const char *argv[] = {"sh", "-c", script_.c_str(), "sh", text_.c_str(), nullptr};
		return sysinfo::devid_read(argv);
	}
	size_t runs() const
	{
		std::ifstream f(path("runs"));
		return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(f), {}, '\n'));
	}
	std::string script_, text_;
};

const std::string k_id40(40, 'a');

TEST_F(DevidTest, OnlyFortyCharactersAreAnIdentity)
{
	// The length runs to the first newline, and counting stops at 41: the 140 characters of the
	// seventh case are reported as 41, enough to know that they are too many.
	const struct {
		std::string out;
		int len; /* -1: accepted */
	} cases[] = {
	        {k_id40, -1},
	        {k_id40 + "\n", -1},
	        {k_id40 + "\nmore text", -1},
	        {k_id40.substr(1), 39},
	        {k_id40.substr(1) + "\n", 39},
	        {k_id40 + "b", 41},
	        {k_id40 + std::string(100, 'b'), 41},
	        {"", 0},
	        {"\n" + k_id40, 0},
	        {"abc" + std::string(1, '\0') + k_id40, 3},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.out);
		sysinfo::devid_forget();
		LogCapture log;
		const char *id = read(c.out);
		std::string out = log.finish();
		if (c.len < 0) {
			ASSERT_NE(id, nullptr) << out;
			EXPECT_EQ(id, k_id40);
		} else {
			EXPECT_EQ(id, nullptr);
			EXPECT_NE(out.find("ERR: Invalid dev_id: len=" + std::to_string(c.len) +
			                   "\n"),
			          std::string::npos)
			        << out;
		}
	}
}

TEST_F(DevidTest, FailureRunsAgainSuccessIsCached)
{
	LogCapture log;
	EXPECT_EQ(read(k_id40 + "b"), nullptr);
	EXPECT_EQ(read(k_id40.substr(1)), nullptr);
	EXPECT_EQ(runs(), 2u);
	const char *id = read("0123456789abcdef0123456789abcdef01234567\n");
	ASSERT_NE(id, nullptr);
	// Both sides are const char *, so this compares pointers: the second call returns the kept
	// string itself, whatever its program would print.
	EXPECT_EQ(read("something else entirely"), id);
	(void)log.finish();
	EXPECT_EQ(runs(), 3u);
	EXPECT_STREQ(id, "0123456789abcdef0123456789abcdef01234567");
}

TEST_F(DevidTest, HangingProgramIsEndedAtTheDeadline)
{
	const struct {
		const char *what;
		const char *script;
		const char *id;   /* null: refused */
		bool interrupted; /* a signal arrives while the program is awaited */
	} cases[] = {
	        {"silent", "exec sleep 30", nullptr, false},
	        {"half an identity", "printf 0123456789; exec sleep 30", nullptr, false},
	        /* the identity counts even when the program does not end */
	        {"stays after printing",
	         "echo 0123456789012345678901234567890123456789; exec sleep 30",
	         "0123456789012345678901234567890123456789", false},
	        {"silent, signal while waiting", "exec sleep 30", nullptr, true},
	};
	/* a handler without SA_RESTART, like the event loop's */
	struct sigaction sa = {}, old_sa = {};
	// Without a handler SIGALRM would end the test process; with this one, a blocking wait is
	// interrupted and fails with EINTR.
	sa.sa_handler = [](int) {};
	ASSERT_EQ(sigaction(SIGALRM, &sa, &old_sa), 0);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		sysinfo::devid_forget();
		const char *argv[] = {"sh", "-c", c.script, nullptr};
		auto start = std::chrono::steady_clock::now();
		if (c.interrupted) {
			struct itimerval once = {};
			// 100000 microseconds are 0.1 s, long before the 30 s sleep is over.
			once.it_value.tv_usec = 100000;
			ASSERT_EQ(setitimer(ITIMER_REAL, &once, nullptr), 0);
		}
		LogCapture log;
		const char *id = sysinfo::devid_read(argv, 300);
		(void)log.finish();
		// 5 s leaves room for a slow machine but is far below 30 s, so waiting for the program's
		// own end fails the test.
		EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
		if (c.id) {
			EXPECT_STREQ(id, c.id);
		} else {
			EXPECT_EQ(id, nullptr);
		}
	}
	sigaction(SIGALRM, &old_sa, nullptr);
}

int64_t real_ms()
{
	struct timespec ts = {};
	clock_gettime(CLOCK_BOOTTIME, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* A program that fails or hangs costs the loop one bounded wait per 30 s of
 * the loop's clock; meanwhile every call returns at once, and a later
 * success is cached as usual. */
TEST_F(DevidTest, AFailingOrHangingProgramCostsOneWaitPer30s)
{
	constexpr int k_bound_ms = 300;
	const struct {
		const char *what;
		const char *script;
		int64_t min_wait_ms; /* of the call that runs it */
	} cases[] = {
	        {"fails", "exit 1", 0},
	        {"too short", "echo 0123456789", 0},
	        {"hangs", "exec sleep 30", k_bound_ms},
	};
	ASSERT_EQ(uloop_init(), 0);
	lv_test_clock_start();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		sysinfo::devid_forget();
		std::filesystem::remove(path("runs"));
		script_ = "echo x >> '" + path("runs") + "'; " + c.script;
		const char *argv[] = {"sh", "-c", script_.c_str(), nullptr};
		LogCapture log;
		int64_t t = real_ms();
		EXPECT_EQ(sysinfo::devid_get(argv, k_bound_ms), nullptr);
		int64_t first = real_ms() - t;
		/* calls spread over the next 30 s of the loop's clock */
		int64_t longest = 0;
		for (int i = 0; i < 30; i++) {
			lv_test_clock_advance(i == 0 ? 999 : 1000);
			t = real_ms();
			EXPECT_EQ(sysinfo::devid_get(argv, k_bound_ms), nullptr);
			longest = std::max(longest, real_ms() - t);
		}
		EXPECT_EQ(runs(), 1u);
		lv_test_clock_advance(1);
		EXPECT_EQ(sysinfo::devid_get(argv, k_bound_ms), nullptr);
		(void)log.finish();
		EXPECT_EQ(runs(), 2u);
		EXPECT_GE(first, c.min_wait_ms);
		EXPECT_LT(first, k_bound_ms + 1000);
		EXPECT_LT(longest, 100) << "a call within 30 s waited";
	}
	/* the program works again: the next try takes and keeps it */
	lv_test_clock_advance(sysinfo::k_devid_retry_ms);
	const char *ok[] = {"printf", "%s", k_id40.c_str(), nullptr};
	EXPECT_EQ(sysinfo::devid_get(ok, k_bound_ms), k_id40);
	const char *gone[] = {"/nonexistent/fwident", nullptr};
	EXPECT_EQ(sysinfo::devid_get(gone, k_bound_ms), k_id40);
	lv_test_clock_stop();
	uloop_done();
}

TEST_F(DevidTest, MissingProgramReadsNothing)
{
	// A program that cannot be started gives the same message as one that prints nothing: length
	// 0.
	const char *argv[] = {"/nonexistent/fwident", "DEV_ID", nullptr};
	LogCapture log;
	EXPECT_EQ(sysinfo::devid_read(argv), nullptr);
	EXPECT_NE(log.finish().find("ERR: Invalid dev_id: len=0\n"), std::string::npos);
}

} // namespace
