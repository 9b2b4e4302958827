/* Runs each case of fap_detector_inside in a sandbox of its own: br-lan
 * (192.0.2.1) with the main access point behind it in the peer namespace "fap"
 * (192.0.2.2, MAC 02:00:00:00:0f:01), and a veth wifi0 whose other end sits in
 * "fap". */
#include <gtest/gtest.h>

#include <string>

#include "sandbox.h"

namespace
{

class FapDetectorInSandbox : public ::testing::TestWithParam<const char *>
{
};

TEST_P(FapDetectorInSandbox, Runs)
{
	lv::Sandbox sb;
	LV_REQUIRE_SANDBOX(sb);
	ASSERT_TRUE(sb.add_peer("fap")) << sb.last_error();
	ASSERT_TRUE(sb.bridge("br-lan")) << sb.last_error();
	ASSERT_TRUE(sb.veth("lan0", "veth1", "fap")) << sb.last_error();
	ASSERT_TRUE(sb.attach("lan0", "br-lan")) << sb.last_error();
	ASSERT_TRUE(sb.link_up("lan0")) << sb.last_error();
	ASSERT_TRUE(sb.address("br-lan", "192.0.2.1/24")) << sb.last_error();
	ASSERT_TRUE(sb.set_mac("veth1", "02:00:00:00:0f:01", "fap")) << sb.last_error();
	ASSERT_TRUE(sb.address("veth1", "192.0.2.2/24", "fap")) << sb.last_error();
	ASSERT_TRUE(sb.veth("wifi0", "wifi0p", "fap")) << sb.last_error();
	ASSERT_TRUE(sb.link_up("wifi0")) << sb.last_error();
	ASSERT_TRUE(sb.link_up("wifi0p", "fap")) << sb.last_error();
	const lv::RunResult r = sb.run(
	        {LV_FAP_DETECTOR_INSIDE, std::string("--gtest_filter=FapDetector.") + GetParam()},
	        std::chrono::seconds(60));
	EXPECT_TRUE(r.ok()) << r;
	EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, FapDetectorInSandbox,
                         ::testing::Values("WifiTrafficAboveTheThresholdSkipsThePing",
                                           "NoAddressOfTheMainApFailsFromTheSixthCheckOn",
                                           "SilentMainApIsReportedAfterSixTimeouts",
                                           "OneReplyOfTwoIsASuccess",
                                           "CapMacChangeTakesEffectAtTheNextCheck",
                                           "MainApIsFoundAgainAfterItsEntryFailed",
                                           "MainApNeverSeenIsLearntThroughTheDefaultGateway",
                                           "RemovedWifiInterfaceIsNoTraffic",
                                           "RequestsThatCannotGoOutAreFailures"));

} // namespace
