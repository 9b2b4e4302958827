/* Runs each case of ping_inside in a sandbox of its own, with the main access
 * point in the peer namespace "fap": 192.0.2.2 and 192.0.2.3 there, 192.0.2.1
 * here, over one veth pair. */
#include <gtest/gtest.h>

#include <string>

#include "sandbox.h"

namespace
{

class PingInSandbox : public ::testing::TestWithParam<const char *>
{
};

TEST_P(PingInSandbox, Runs)
{
	lv::Sandbox sb;
	LV_REQUIRE_SANDBOX(sb);
	ASSERT_TRUE(sb.add_peer("fap")) << sb.last_error();
	ASSERT_TRUE(sb.veth("eth0", "veth1", "fap")) << sb.last_error();
	ASSERT_TRUE(sb.address("eth0", "192.0.2.1/24")) << sb.last_error();
	ASSERT_TRUE(sb.address("veth1", "192.0.2.2/24", "fap")) << sb.last_error();
	ASSERT_TRUE(sb.address("veth1", "192.0.2.3/24", "fap")) << sb.last_error();
	const lv::RunResult r =
	        sb.run({LV_PING_INSIDE, std::string("--gtest_filter=Ping.") + GetParam()},
	               std::chrono::seconds(60));
	EXPECT_TRUE(r.ok()) << r;
	EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, PingInSandbox,
                         ::testing::Values("RecordsShareTheSocketUntilTheLastRunEnds",
                                           "LostRepliesEndAtTheTimeLimit",
                                           "ForgedAndDuplicateRepliesAreIgnored",
                                           "EchoOfAnotherProcessIsNotCounted",
                                           "CallbackClosingTheSocketEndsTheReadLoop"));

} // namespace
