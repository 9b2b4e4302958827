#include <gtest/gtest.h>

#include "core/bus.h"

namespace
{

long armed_ms(struct uloop_timeout *t)
{
	return t->pending ? static_cast<long>((uloop_timeout_remaining64(t) + 9) / 10 * 10) : -1;
}

/* Consecutive failures wait 50, 100, 200, 400, 800, then 1000 ms; a loss
 * starts again at 50 whatever the delay had grown to. */
TEST(BusConnection, RetryDelays)
{
	ASSERT_EQ(lv_ubus_init(nullptr), 0);
	EXPECT_EQ(armed_ms(&g_ubus.connect_timer), 0); /* first attempt on the first pass */
	EXPECT_EQ(g_ubus.retry_ms, 50);

	const long expected[] = {50, 100, 200, 400, 800, 1000, 1000, 1000};
	for (long ms : expected) {
		schedule_connect();
		EXPECT_EQ(armed_ms(&g_ubus.connect_timer), ms);
	}
	EXPECT_EQ(g_ubus.retry_ms, 1000);

	connection_lost_cb(nullptr);
	EXPECT_EQ(armed_ms(&g_ubus.connect_timer), 50);
	EXPECT_EQ(g_ubus.retry_ms, 100);

	lv_ubus_destroy();
	EXPECT_FALSE(g_ubus.connect_timer.pending);
}

} // namespace
