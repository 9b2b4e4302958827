/* The bus object "lv" of the real daemon, asked with the bus client. */

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "sandbox.h"

using namespace std::chrono_literals;

namespace
{

class LvObject : public testing::Test
{
      protected:
	void SetUp() override
	{
		LV_REQUIRE_SANDBOX(sb_);
		bus_ = lv::start_bus(sb_);
		ASSERT_GT(bus_, 0) << sb_.last_error();
		daemon_ = sb_.spawn({lv::bin("linkvane")});
		ASSERT_GT(daemon_, 0) << sb_.last_error();
		auto r = sb_.run(lv::ubus_cli({"-t", "5", "wait_for", "lv"}), 10s);
		ASSERT_TRUE(r.ok()) << r << sb_.console();
	}
	void TearDown() override
	{
		if (daemon_ > 0) {
			EXPECT_EQ(sb_.stop(daemon_), 0);
		}
	}
	lv::RunResult call(const std::string &method, const std::string &args = {})
	{
		std::vector<std::string> argv = lv::ubus_cli({"-S", "call", "lv", method});
		if (!args.empty())
			argv.push_back(args);
		return sb_.run(argv, 10s);
	}

	lv::Sandbox sb_;
	pid_t bus_ = -1;
	pid_t daemon_ = -1;
};

TEST_F(LvObject, StateRightAfterStart)
{
	auto get = call("get");
	EXPECT_TRUE(get.ok()) << get;
	EXPECT_EQ(get.out, "{\"status\":7,\"desc\":\"FAP.LOST\"}\n");
	EXPECT_TRUE(sb_.wait_file(sb_.tmp_path("is_online"), "1\n", 2s));

	/* arguments are ignored */
	EXPECT_EQ(call("get", "{\"status\":1}").out, get.out);

	/* no status files: an unconfigured node, bound to no mesh */
	auto debug = call("debug");
	EXPECT_TRUE(debug.ok()) << debug;
	EXPECT_EQ(debug.out, "{\"BState\":0,\"Mode\":\"Unknown\",\"Net type\":\"Unknown\","
	                     "\"Role\":\"Unknown\",\"Link\":3,\"Conn\":[7,\"FAP.LOST\"],"
	                     "\"Devices\":{}}\n");

	/* no detector is active while the role is unknown */
	auto check = call("check");
	EXPECT_TRUE(check.ok()) << check;
	EXPECT_EQ(check.out, "");

	auto list = sb_.run(lv::ubus_cli({"-v", "list", "lv"}), 10s);
	EXPECT_TRUE(list.ok()) << list;
	for (const char *m :
	     {"\"check\":{}", "\"get\":{}", "\"debug\":{}", "\"log\":{}", "\"log.toggle\":{}"})
		EXPECT_NE(list.out.find(m), std::string::npos) << m << "\n" << list.out;
}

/* "log" and "log.toggle" switch debug output on and back to the level the
 * daemon was started with. */
TEST_F(LvObject, LogTogglesDebugAndBack)
{
	for (const char *method : {"log", "log.toggle"}) {
		SCOPED_TRACE(method);
		size_t mark = sb_.console_size();
		auto on = call(method);
		EXPECT_TRUE(on.ok()) << on;
		EXPECT_EQ(on.out, "");
		ASSERT_TRUE(sb_.wait_console("linkvane: NOTE: Log level toggled: log_level=7", 2s,
		                             mark))
		        << sb_.console();
		EXPECT_TRUE(call("get").ok());
		auto off = call(method);
		EXPECT_TRUE(off.ok()) << off;
		ASSERT_TRUE(sb_.wait_console("linkvane: NOTE: Log level toggled: log_level=6", 2s,
		                             mark))
		        << sb_.console();
		EXPECT_TRUE(sb_.wait_syslog("Log level toggled: log_level=6", 2s)) << sb_.syslog();
	}
}

/* The object leaves the bus with the daemon. */
TEST_F(LvObject, GoneAfterShutdown)
{
	EXPECT_EQ(sb_.stop(daemon_), 0);
	daemon_ = -1;
	auto get = call("get");
	EXPECT_FALSE(get.ok());
	EXPECT_EQ(get.exit_code(), 4) << get; /* not found */
}

} // namespace
