/*
 * Runs real uloop timers and socket callbacks against a virtual monotonic clock and checks what
 * ran, in which order and at what time. The fixture starts the loop, then the clock, and keeps the
 * starting time in t0_, from which the tests measure. A test arms timers or descriptors, moves the
 * clock or serves what is due, and compares what the callbacks noted in the records around their
 * uloop members.
 */
#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern "C" {
#include <libubox/uloop.h>
}
#include "platform/testing/lv_test_clock.h"

namespace
{

// Goes through clock_gettime and not lv_test_clock_now_ms, so the log shows the time that ordinary
// callers get.
int64_t monotonic_ms(clockid_t id = CLOCK_MONOTONIC)
{
	timespec ts{};
	clock_gettime(id, &ts);
	return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

class TestClock : public testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(uloop_init(), 0);
		lv_test_clock_start();
		t0_ = lv_test_clock_now_ms();
	}
	void TearDown() override
	{
		lv_test_clock_stop();
		uloop_done();
	}
	int64_t since_start() const
	{
		return lv_test_clock_now_ms() - t0_;
	}
	int64_t t0_ = 0;
};

/* records (id, time since start as the loop itself reads it) at each firing */
struct timer {
	uloop_timeout t{};
	int id = 0;
	int64_t period = 0;
	int64_t t0 = 0;
	std::vector<std::pair<int, int64_t>> *log = nullptr;
};

// Logs before re-arming. The new expiry counts from the virtual time of this firing, so a period
// of 1000 first fired at 1000 comes again at 2000 and 3000.
void timer_cb(uloop_timeout *t)
{
	timer *self = container_of(t, timer, t);
	self->log->emplace_back(self->id, monotonic_ms() - self->t0);
	if (self->period)
		uloop_timeout_set(t, static_cast<int>(self->period));
}

TEST_F(TestClock, AdvanceRunsTimersInExpiryOrderEachAtItsOwnExpiry)
{
	std::vector<std::pair<int, int64_t>> log;
	std::array<timer, 5> timers;
	// Ids 2 and 3 share an expiry, so their place in the log shows that equal times keep the order
	// of arming.
	const std::array<std::pair<int, int>, 5> armed{
	        {{1, 300}, {2, 100}, {3, 100}, {4, 250}, {5, 1000}}};
	for (size_t i = 0; i < timers.size(); i++) {
		timers[i].t.cb = timer_cb;
		timers[i].id = armed[i].first;
		timers[i].t0 = t0_;
		timers[i].log = &log;
		uloop_timeout_set(&timers[i].t, armed[i].second);
	}
	timers[4].period = 1000;
	uloop_timeout t_long{};
	uloop_timeout_set(&t_long, 5000);

	lv_test_clock_advance(3000);

	const std::vector<std::pair<int, int64_t>> want{{2, 100},  {3, 100},  {4, 250}, {1, 300},
	                                                {5, 1000}, {5, 2000}, {5, 3000}};
	EXPECT_EQ(log, want);
	EXPECT_EQ(since_start(), 3000);
	EXPECT_EQ(uloop_timeout_remaining64(&t_long), 2000);
	EXPECT_EQ(uloop_timeout_remaining64(&timers[4].t), 1000);
	// Both are still pending and live on this stack frame, while uloop_done runs only in TearDown,
	// so they must leave the loop here.
	uloop_timeout_cancel(&t_long);
	uloop_timeout_cancel(&timers[4].t);
}

TEST_F(TestClock, TimerOneMsLaterStaysPendingUntilItsTime)
{
	std::vector<std::pair<int, int64_t>> log;
	timer t;
	t.t.cb = timer_cb;
	t.id = 1;
	t.t0 = t0_;
	t.log = &log;
	uloop_timeout_set(&t.t, 1000);

	lv_test_clock_advance(999);
	EXPECT_TRUE(log.empty());
	EXPECT_EQ(uloop_timeout_remaining64(&t.t), 1);
	lv_test_clock_advance(1);
	EXPECT_EQ(log, (std::vector<std::pair<int, int64_t>>{{1, 1000}}));
}

struct zero_rearm {
	uloop_timeout t{};
	int runs = 0;
	int64_t last_ms = 0;
};

void zero_rearm_cb(uloop_timeout *t)
{
	zero_rearm *self = container_of(t, zero_rearm, t);
	self->last_ms = lv_test_clock_now_ms();
	// Runs 1 to 3 re-arm and run 4 does not, which gives the chain of zero-delay timers an end.
	if (++self->runs < 4)
		uloop_timeout_set(t, 0);
}

TEST_F(TestClock, RunDueRunsZeroMsTimersWithoutMovingTheClock)
{
	zero_rearm z;
	z.t.cb = zero_rearm_cb;
	uloop_timeout_set(&z.t, 0);

	lv_test_clock_run_due();

	EXPECT_EQ(z.runs, 4);
	EXPECT_EQ(z.last_ms, t0_);
	EXPECT_EQ(since_start(), 0);
}

struct reader {
	uloop_fd fd{};
	int reads = 0;
};

void reader_cb(uloop_fd *u, unsigned int)
{
	char c;
	// Drains the socket; the loop ends because uloop_fd_add switched the descriptor to
	// non-blocking mode.
	while (read(u->fd, &c, 1) == 1)
		container_of(u, reader, fd)->reads++;
}

struct writer {
	uloop_timeout t{};
	int fd = -1;
};

void writer_cb(uloop_timeout *t)
{
	ASSERT_EQ(write(container_of(t, writer, t)->fd, "x", 1), 1);
}

/* more ready descriptors than one poll returns, and one made ready by a timer */
TEST_F(TestClock, ReadyDescriptorsAreServedOnEveryStep)
{
	constexpr size_t n = 40;
	std::array<std::array<int, 2>, n> pairs{};
	std::array<reader, n> readers;
	for (size_t i = 0; i < n; i++) {
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pairs[i].data()), 0);
		readers[i].fd.fd = pairs[i][0];
		readers[i].fd.cb = reader_cb;
		ASSERT_EQ(uloop_fd_add(&readers[i].fd, ULOOP_READ), 0);
	}
	for (size_t i = 0; i < n - 1; i++)
		ASSERT_EQ(write(pairs[i][1], "x", 1), 1);
	writer w;
	w.t.cb = writer_cb;
	w.fd = pairs[n - 1][1];
	// The last pair gets its byte only from this timer, so its reader stays at 0 until the 500 ms
	// step, which must then serve it too.
	uloop_timeout_set(&w.t, 500);

	lv_test_clock_run_due();
	int served = 0;
	for (size_t i = 0; i < n - 1; i++)
		served += readers[i].reads;
	EXPECT_EQ(served, static_cast<int>(n - 1));
	EXPECT_EQ(readers[n - 1].reads, 0);

	lv_test_clock_advance(500);
	EXPECT_EQ(readers[n - 1].reads, 1);

	for (size_t i = 0; i < n; i++) {
		uloop_fd_delete(&readers[i].fd);
		close(pairs[i][0]);
		close(pairs[i][1]);
	}
}

TEST_F(TestClock, OnlyMonotonicTimeIsVirtualAndStopReturnsToTheRealClock)
{
	const int64_t boot = monotonic_ms(CLOCK_BOOTTIME);
	lv_test_clock_advance(600000);
	EXPECT_EQ(monotonic_ms(), t0_ + 600000);
	EXPECT_LT(monotonic_ms(CLOCK_BOOTTIME) - boot, 600000);

	// TearDown stops the clock a second time, so stopping has to be repeatable.
	lv_test_clock_stop();
	const int64_t real = monotonic_ms();
	EXPECT_LT(real, t0_ + 600000);
	EXPECT_GE(real, t0_);
}

} // namespace
