#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "core/bus.h"
#include "platform/testing/lv_test_clock.h"
#include "unit/core/capture.h"

namespace
{

class BusConnection : public testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(uloop_init(), 0);
		lv_test_clock_start();
	}
	void TearDown() override
	{
		lv_ubus_destroy();
		lv_test_clock_stop();
		uloop_done();
	}
	int64_t armed() const
	{
		return uloop_timeout_remaining64(&g_ubus.connect_timer);
	}
};

/* Consecutive failures wait 50, 100, 200, 400, 800, then 1000 ms; a loss
 * starts again at 50 whatever the delay had grown to. */
TEST_F(BusConnection, RetryDelays)
{
	ASSERT_EQ(lv_ubus_init(nullptr), 0);
	EXPECT_EQ(armed(), 0); /* first attempt on the first pass */
	EXPECT_EQ(g_ubus.retry_ms, 50);

	const int64_t expected[] = {50, 100, 200, 400, 800, 1000, 1000, 1000};
	for (int64_t ms : expected) {
		schedule_connect();
		EXPECT_EQ(armed(), ms);
	}
	EXPECT_EQ(g_ubus.retry_ms, 1000);

	connection_lost_cb(nullptr);
	EXPECT_EQ(armed(), 50);
	EXPECT_EQ(g_ubus.retry_ms, 100);

	lv_ubus_destroy();
	EXPECT_FALSE(g_ubus.connect_timer.pending);
}

/* The attempts themselves, run by the loop against a socket that is not
 * there: each one fails, is logged, and arms the next at the grown delay. */
TEST_F(BusConnection, FailedAttemptsRunAtTheGrowingDelays)
{
	if (access(LV_UBUS_SOCKET, F_OK) == 0)
		GTEST_SKIP() << LV_UBUS_SOCKET << " exists here: attempts would succeed";
	const int64_t t0 = lv_test_clock_now_ms();
	std::vector<int64_t> attempts;
	auto cap = capture([&] {
		ASSERT_EQ(lv_ubus_init(nullptr), 0);
		for (int i = 0; i < 8; i++) {
			lv_test_clock_advance(armed());
			attempts.push_back(lv_test_clock_now_ms() - t0);
		}
	});
	EXPECT_EQ(attempts, (std::vector<int64_t>{0, 50, 150, 350, 750, 1550, 2550, 3550}));
	const std::string line = "Connection to ubus failed: /var/run/ubus.sock: ";
	size_t n = 0;
	for (size_t pos = cap.err.find(line); pos != std::string::npos;
	     pos = cap.err.find(line, pos + 1))
		n++;
	EXPECT_EQ(n, 8u) << cap.err;
	EXPECT_EQ(armed(), 1000);
	EXPECT_EQ(g_ubus.ctx, nullptr);
}

} // namespace
