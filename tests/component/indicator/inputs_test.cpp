/* The real daemon following the node's status files and link events. */

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "sandbox.h"

using namespace std::chrono_literals;

namespace
{

class Inputs : public testing::Test
{
      protected:
	void SetUp() override
	{
		LV_REQUIRE_SANDBOX(sb_);
		bus_ = lv::start_bus(sb_);
		ASSERT_GT(bus_, 0) << sb_.last_error();
	}
	void TearDown() override
	{
		if (daemon_ > 0) {
			EXPECT_EQ(sb_.stop(daemon_), 0) << sb_.console();
		}
	}
	void start()
	{
		daemon_ = sb_.spawn({lv::bin("linkvane")});
		ASSERT_GT(daemon_, 0) << sb_.last_error();
		auto r = sb_.run(lv::ubus_cli({"-t", "5", "wait_for", "lv"}), 10s);
		ASSERT_TRUE(r.ok()) << r << sb_.console();
	}
	/* replaced whole (written beside, then renamed), so that the daemon never
	 * reads a half-written file */
	void put(const char *name, const std::string &content)
	{
		auto tmp = sb_.root() / (std::string(name) + ".new");
		std::ofstream(tmp) << content;
		std::filesystem::rename(tmp, sb_.tmp_path(name));
	}
	bool console_has(const std::string &line, size_t from = 0)
	{
		return sb_.wait_console(line, 3s, from);
	}
	size_t count(const std::string &needle)
	{
		std::string c = sb_.console();
		size_t n = 0;
		for (size_t p = c.find(needle); p != std::string::npos; p = c.find(needle, p + 1))
			n++;
		return n;
	}
	std::string debug()
	{
		return sb_.run(lv::ubus_cli({"-S", "call", "lv", "debug"}), 10s).out;
	}
	lv::RunResult send_link(const std::string &json)
	{
		return sb_.run(lv::ubus_cli({"send", "network.device.link", json}), 10s);
	}

	lv::Sandbox sb_;
	pid_t bus_ = -1;
	pid_t daemon_ = -1;
};

TEST_F(Inputs, WorkModeChangesRoleMacAndNetworkType)
{
	start();
	put("work_mode", R"({"work_mode":"FAP","net_type":"FAP"})");
	ASSERT_TRUE(console_has("linkvane: NOTE: Role changed: Unknown -> FAP")) << sb_.console();
	EXPECT_TRUE(console_has("linkvane: NOTE: Network type: Unknown -> FAP"));
	EXPECT_TRUE(
	        console_has("linkvane: NOTE: Connectivity changed: FAP.LOST(0x7) -> OFFLINE(0x1)"))
	        << sb_.console();
	EXPECT_TRUE(sb_.wait_syslog("Role changed: Unknown -> FAP", 2s)) << sb_.syslog();

	/* the same content again is no change; a MAC is */
	put("work_mode", R"({"work_mode":"FAP","net_type":"FAP"})");
	put("work_mode",
	    R"({"work_mode":"FAP","net_type":"FAP","link2ap":1,"cap_mac":"AA-BB-CC-DD-EE-0F"})");
	ASSERT_TRUE(console_has("linkvane: NOTE: AP MAC changed: (null) -> aa:bb:cc:dd:ee:0f"))
	        << sb_.console();
	EXPECT_EQ(count("Role changed"), 1u);

	put("work_mode", R"({"work_mode":"RE","net_type":"FAP"})");
	ASSERT_TRUE(console_has("linkvane: NOTE: AP MAC changed: aa:bb:cc:dd:ee:0f -> (null)"))
	        << sb_.console();
	EXPECT_TRUE(console_has("linkvane: NOTE: Role changed: FAP -> RE"));
	EXPECT_EQ(count("AP MAC changed"), 2u);

	/* an empty MAC text is no MAC: neither a change now nor at the next read */
	put("work_mode", R"({"work_mode":"RE","net_type":"RE","link2ap":1,"cap_mac":""})");
	ASSERT_TRUE(console_has("linkvane: NOTE: Network type: FAP -> RE")) << sb_.console();
	put("work_mode", R"({"work_mode":"FAP","net_type":"RE","link2ap":1,"cap_mac":""})");
	ASSERT_TRUE(console_has("linkvane: NOTE: Role changed: RE -> FAP")) << sb_.console();
	EXPECT_EQ(count("AP MAC changed"), 2u) << sb_.console();
}

TEST_F(Inputs, GarbageStatusFilesGiveNeutralResults)
{
	start();
	put("work_mode", R"({"work_mode":"FAP"})");
	ASSERT_TRUE(console_has("Role changed: Unknown -> FAP")) << sb_.console();
	put("work_mode", std::string("\x01\xff{not json", 11));
	ASSERT_TRUE(console_has("linkvane: ERR: Failed to parse work_mode")) << sb_.console();
	EXPECT_TRUE(console_has("Role changed: FAP -> Unknown"));
	put("group-info", "[1,2]");
	put("is_binded", "garbage");
	put("work_mode", R"({"work_mode":["RE"]})"); /* wrong type: as if absent */
	auto get = sb_.run(lv::ubus_cli({"-S", "call", "lv", "get"}), 10s);
	EXPECT_TRUE(get.ok()) << get << sb_.console();
	/* the role is unknown again, which masks nothing: still offline */
	EXPECT_EQ(get.out, "{\"status\":1,\"desc\":\"OFFLINE\"}\n");
}

TEST_F(Inputs, UnboundNodeJoinsThroughGroupInfo)
{
	put("sys_mode", "Router\n");
	start();
	/* the binding files are watched while the mode is unknown: each write of
	 * is_binded reruns the check (which finds no group-info yet) */
	const std::string no_group = "Failed to open /tmp/group-info";
	for (int i = 0; i < 2; i++) {
		size_t before = count(no_group);
		put("is_binded", "0\n");
		for (int w = 0; w < 100 && count(no_group) == before; w++)
			std::this_thread::sleep_for(20ms);
		ASSERT_GT(count(no_group), before) << sb_.console();
	}
	/* a satellite role is ignored here: the one role change below is to FAP
	 * from Unknown, not from RE */
	put("group-info", R"({"role":"RE"})");
	put("group-info", R"({"role":"AP"})");
	ASSERT_TRUE(console_has("linkvane: NOTE: Mode changed: Unknown -> Router"))
	        << sb_.console();
	EXPECT_TRUE(console_has("linkvane: NOTE: Role changed: Unknown -> FAP"));
	EXPECT_TRUE(console_has("linkvane: NOTE: Network type: Unknown -> FAP"));
	EXPECT_EQ(count("Role changed"), 1u);
	auto d = debug();
	EXPECT_NE(d.find("\"BState\":2"), std::string::npos) << d;
	EXPECT_NE(d.find("\"Mode\":\"Router\""), std::string::npos) << d;

	/* bound: the binding files are no longer watched */
	size_t mark = sb_.console_size();
	put("sys_mode", "AP\n");
	put("group-info", R"({"role":"AP"})");
	put("work_mode", R"({"work_mode":"RE"})"); /* something that is still watched */
	ASSERT_TRUE(console_has("Role changed: FAP -> RE", mark)) << sb_.console();
	EXPECT_EQ(count("Mode changed"), 1u) << sb_.console();
}

TEST_F(Inputs, LinkEventsOnASatelliteInRouterMode)
{
	put("work_mode", R"({"work_mode":"RE","net_type":"RE"})");
	put("group-info", R"({"role":"RE"})");
	put("sys_mode", "Router\n");
	start();
	ASSERT_TRUE(console_has("linkvane: NOTE: Role changed: Unknown -> RE")) << sb_.console();

	EXPECT_TRUE(send_link(R"({"action":"down","device":"br-wlan"})").ok());
	EXPECT_TRUE(send_link(R"({"action":"down","device":"eth0"})").ok());
	EXPECT_TRUE(send_link(R"({"device":"br-lan"})").ok());
	EXPECT_TRUE(send_link(R"({"action":"down","device":"br-lan"})").ok());
	ASSERT_TRUE(console_has("link event: br-lan.down")) << sb_.console();
	EXPECT_EQ(count("link event"), 1u) << sb_.console();
	auto d = debug();
	EXPECT_NE(d.find("\"Link\":1"), std::string::npos) << d;
	EXPECT_NE(d.find("FAP.LOST"), std::string::npos) << d;

	EXPECT_TRUE(send_link(R"({"action":"up","device":"br-lan"})").ok());
	ASSERT_TRUE(console_has("link event: br-lan.up")) << sb_.console();
	EXPECT_NE(debug().find("\"Link\":3"), std::string::npos);
}

} // namespace
