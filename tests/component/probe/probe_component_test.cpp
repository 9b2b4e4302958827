/* Runs each case of probe_inside in a sandbox of its own: a fresh /tmp and
 * /etc/config, loopback, and where the case needs it the bridge br-lan. */
#include <gtest/gtest.h>

#include <string>

#include "sandbox.h"

namespace
{

enum class lan { none, with_address, without_address };

struct inside_case {
	const char *name;
	lan bridge;
};

void PrintTo(const inside_case &c, std::ostream *os)
{
	*os << c.name;
}

class ProbeInSandbox : public ::testing::TestWithParam<inside_case>
{
};

TEST_P(ProbeInSandbox, Runs)
{
	const inside_case &c = GetParam();
	lv::Sandbox sb;
	LV_REQUIRE_SANDBOX(sb);
	if (c.bridge != lan::none) {
		ASSERT_TRUE(sb.bridge("br-lan")) << sb.last_error();
	}
	if (c.bridge == lan::with_address) {
		ASSERT_TRUE(sb.address("br-lan", "192.0.2.1/24")) << sb.last_error();
	}
	const lv::RunResult r =
	        sb.run({LV_PROBE_INSIDE, std::string("--gtest_filter=Probe.") + c.name},
	               std::chrono::seconds(60));
	EXPECT_TRUE(r.ok()) << r;
	EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbeInSandbox,
                         ::testing::Values(inside_case{"SilentServers", lan::none},
                                           inside_case{"ServfailMovesOn", lan::none},
                                           inside_case{"AnswersThatEndWithResultZero", lan::none},
                                           inside_case{"SuccessListAndNameChoice", lan::none},
                                           inside_case{"BusyCancelAndLateAnswers", lan::none},
                                           inside_case{"SpoofedAnswersIgnored", lan::none},
                                           inside_case{"DestroyInCallback", lan::none},
                                           inside_case{"DoubleInit", lan::none},
                                           inside_case{"ResolverFileRewrites", lan::none},
                                           inside_case{"MissingResolverFile", lan::none},
                                           inside_case{"FifoAsResolverFile", lan::none},
                                           inside_case{"DsliteAsksLanAddress", lan::with_address},
                                           inside_case{"DsliteWithoutLanAddress",
                                                       lan::without_address},
                                           inside_case{"WanTypeVariants", lan::none}));

} // namespace
