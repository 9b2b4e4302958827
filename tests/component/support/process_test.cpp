// The host-side process harness: readiness from inside the loop, a bounded
// stop that reports how the process ended, the bus daemon's start.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "process.h"
#include "sandbox.h"

using namespace std::chrono_literals;

namespace
{

std::string text(const lv::StopReport &r)
{
	std::ostringstream os;
	os << r;
	return os.str();
}

TEST(Process, ReadyFromTheLoopAndEndedBySigterm)
{
	lv::Process p;
	ASSERT_TRUE(p.start({LV_LOOP_HELPER, "loop"}));
	ASSERT_EQ(p.wait_ready(), "ready");
	const lv::StopReport r = p.stop(SIGTERM, 5s);
	EXPECT_TRUE(r.clean()) << r;
	EXPECT_FALSE(r.term_ignored);
	EXPECT_FALSE(p.running());
	EXPECT_EQ(text(p.stop()), text(r)) << "a second stop reports the first";
}

/* Both end within the bound, and the report says they had to be killed. */
TEST(Process, StopIsBoundedAndTellsHowItEnded)
{
	struct {
		const char *mode;
		const char *wait_for;
	} const cases[] = {
	        {"slow-start", "initialised"}, /* stopped before it reaches its loop */
	        {"ignore-term", "ready"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mode);
		lv::Process p;
		ASSERT_TRUE(p.start({LV_LOOP_HELPER, c.mode}));
		ASSERT_EQ(p.expect(c.wait_for), c.wait_for);
		const lv::StopReport r = p.stop(SIGTERM, 300ms);
		EXPECT_TRUE(r.term_ignored) << r;
		EXPECT_EQ(r.end, lv::StopReport::End::signalled) << r;
		EXPECT_EQ(r.code, SIGKILL);
		EXPECT_GE(r.took, 300ms);
		EXPECT_LT(r.took, 5s);
		EXPECT_NE(text(r).find("did not end on SIGTERM: killed"), std::string::npos) << r;
	}
}

TEST(Process, ExitsAndMissingProgramsAreReported)
{
	lv::Process gone;
	ASSERT_TRUE(gone.start({"/nonexistent/program"}));
	EXPECT_EQ(gone.wait_ready(1s), "");
	const lv::StopReport r = gone.stop();
	EXPECT_EQ(r.end, lv::StopReport::End::exited);
	EXPECT_EQ(r.code, 127);

	lv::Process never;
	EXPECT_EQ(never.stop().end, lv::StopReport::End::not_started);
}

TEST(Bus, StartsAcceptingAndStopsCleanly)
{
	char tmpl[] = "/tmp/lv-bus-harness-XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	{
		lv::Bus bus;
		ASSERT_TRUE(bus.start(tmpl));
		EXPECT_TRUE(lv::can_connect(bus.socket()));
		const lv::StopReport r = bus.stop();
		EXPECT_TRUE(r.clean()) << r;
		EXPECT_FALSE(lv::can_connect(bus.socket()));
	}
	std::filesystem::remove_all(tmpl);
}

TEST(Bus, StartsInASandbox)
{
	lv::Sandbox sb;
	LV_REQUIRE_SANDBOX(sb);
	pid_t bus = lv::start_bus(sb);
	ASSERT_GT(bus, 0) << sb.last_error();
	EXPECT_TRUE(lv::can_connect(sb.run_path("ubus.sock").string()));
	EXPECT_TRUE(sb.run(lv::ubus_cli({"list"})).ok());
}

} // namespace
