/* Runs each case of tipc_inside in a sandbox of its own with br-lan up. */
#include <gtest/gtest.h>

#include <string>

#include "sandbox.h"

namespace
{

// Each parameter names one case of the Tipc suite in a separate test program. The test builds a
// fresh sandbox with an addressed bridge, runs that program inside it with a filter for the one
// case, and judges it by exit status and output.
class TipcInSandbox : public ::testing::TestWithParam<const char *>
{
};

TEST_P(TipcInSandbox, Runs)
{
	lv::Sandbox sb;
	LV_REQUIRE_SANDBOX(sb);
	ASSERT_TRUE(sb.bridge("br-lan")) << sb.last_error();
	ASSERT_TRUE(sb.address("br-lan", "192.0.2.1/24")) << sb.last_error();
	std::string fwident = lv::bin("fwident");
	std::string path = "PATH=" + fwident.substr(0, fwident.rfind('/')) + ":/usr/bin:/bin";
	const lv::RunResult r =
	        sb.run({LV_TIPC_INSIDE, std::string("--gtest_filter=Tipc.") + GetParam()},
	               std::chrono::seconds(60), {.env = {path}});
	EXPECT_TRUE(r.ok()) << r;
	// A filter that matches no case can still exit with 0, so the summary must also show that one
	// test passed.
	EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
        Cases, TipcInSandbox,
        ::testing::Values("AnnouncesOnChangeRefreshesEverySecondAndAnswersWhenAsked",
                          "DetectorReportsChangesOnlyAndForgetsASilentPeer",
                          "ABatchEndsOnItsLastStateAndReportsOnlyChanges",
                          "StopSilencesAndAStartReportsTheCurrentState", "WhichNodesRunTipc",
                          "SwitchedOffByAFileTheNodeNeitherSpeaksNorHears"));

} // namespace
