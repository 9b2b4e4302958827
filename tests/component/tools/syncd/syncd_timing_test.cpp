/* Runs each case of syncd_inside in a sandbox of its own: br-lan with the
 * node's address and the peer's, and a bus daemon. */
#include <gtest/gtest.h>

#include <string>

#include "sandbox.h"

namespace
{

// Gives each timing case a fresh process, network and bus daemon, so that nothing left by one
// case, such as nodes, files or recorded calls, reaches the next.
class SyncdInSandbox : public ::testing::TestWithParam<const char *>
{
};

TEST_P(SyncdInSandbox, Runs)
{
	lv::Sandbox sb;
	LV_REQUIRE_SANDBOX(sb);
	ASSERT_TRUE(sb.bridge("br-lan")) << sb.last_error();
	ASSERT_TRUE(sb.address("br-lan", "192.0.2.1/24")) << sb.last_error();
	ASSERT_TRUE(sb.address("br-lan", "192.0.2.9/24")) << sb.last_error();
	ASSERT_GT(sb.spawn({lv::bin("ubusd"), "-s", "/var/run/ubus.sock"}), 0) << sb.last_error();
	ASSERT_TRUE(sb.wait_path(sb.run_path("ubus.sock"), std::chrono::seconds(5)));
	const lv::RunResult r =
	        sb.run({LV_SYNCD_INSIDE, std::string("--gtest_filter=SyncdClock.") + GetParam()},
	               std::chrono::seconds(60));
	EXPECT_TRUE(r.ok()) << r;
	// A filter that matches no case still exits with success, so the count catches a name that
	// differs from the one in the test binary.
	EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncdInSandbox,
                         ::testing::Values("AnUnansweredMessageIsSentEvery400msAndGivenUpAt2500ms",
                                           "AnAnswerEndsTheRequestAndItsResends",
                                           "AnIncomingCallThatLvInetLeavesUnansweredFailsAt1500ms",
                                           "ANodeLeavesTheListAt3500msAfterItsLastHello"));

} // namespace
