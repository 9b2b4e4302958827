/* The real daemon on a bound satellite in Router mode: its main access point
 * is the peer namespace "fap" behind br-lan, whose MAC the satellite learns
 * as on any network. When the main AP stops answering echo requests the state
 * turns to "FAP.LOST" after six failed checks in a row; when it answers again
 * the bit clears at the next check, also after the satellite's neighbour
 * entry of it failed meanwhile. */

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"

using namespace std::chrono_literals;

namespace
{

constexpr const char *k_fap_mac = "02:00:00:00:0f:01";
constexpr const char *k_fap_ip = "192.0.2.2";

class FapLost : public testing::Test
{
      protected:
	void SetUp() override
	{
		LV_REQUIRE_SANDBOX(sb_);
		ASSERT_TRUE(sb_.add_peer("fap")) << sb_.last_error();
		ASSERT_TRUE(sb_.bridge("br-lan")) << sb_.last_error();
		ASSERT_TRUE(sb_.veth("lan0", "veth1", "fap")) << sb_.last_error();
		ASSERT_TRUE(sb_.attach("lan0", "br-lan")) << sb_.last_error();
		ASSERT_TRUE(sb_.link_up("lan0")) << sb_.last_error();
		ASSERT_TRUE(sb_.address("br-lan", "192.0.2.1/24")) << sb_.last_error();
		ASSERT_TRUE(sb_.set_mac("veth1", k_fap_mac, "fap")) << sb_.last_error();
		ASSERT_TRUE(sb_.address("veth1", std::string(k_fap_ip) + "/24", "fap"))
		        << sb_.last_error();
		/* neighbour timers of br-lan shortened from the defaults (about 30 s
		 * reachable, 5 s delay, 3 probes 1 s apart), so that the entry of an
		 * unreachable main AP fails within seconds */
		for (const char *timer :
		     {"base_reachable_time_ms=500", "delay_first_probe_time=1",
		      "retrans_time_ms=200", "ucast_solicit=2", "mcast_solicit=2"}) {
			auto r = sb_.run({"sysctl", "-q", "-w",
			                  std::string("net.ipv4.neigh.br-lan.") + timer});
			ASSERT_TRUE(r.ok()) << r;
		}
		/* the satellite has sent something to its main AP before */
		auto ping = sb_.run({"ping", "-c", "1", "-W", "2", k_fap_ip});
		ASSERT_TRUE(ping.ok()) << ping;

		put("group-info", R"({"role":"RE"})");
		put("is_binded", "1\n");
		put("sys_mode", "Router\n");
		put("work_mode", std::string(R"({"work_mode":"RE","net_type":"RE","link2ap":1,)") +
		                         R"("cap_mac":")" + k_fap_mac + R"("})");

		bus_ = sb_.spawn({lv::bin("ubusd"), "-s", "/var/run/ubus.sock"});
		ASSERT_GT(bus_, 0) << sb_.last_error();
		ASSERT_TRUE(sb_.wait_path(sb_.run_path("ubus.sock"), 5s));
		daemon_ = sb_.spawn({lv::bin("linkvane"), "-l", "d"});
		ASSERT_GT(daemon_, 0) << sb_.last_error();
		auto r = sb_.run(lv::ubus_cli({"-t", "5", "wait_for", "lv"}), 10s);
		ASSERT_TRUE(r.ok()) << r << sb_.console();
	}
	void TearDown() override
	{
		if (daemon_ > 0) {
			EXPECT_EQ(sb_.stop(daemon_), 0) << sb_.console();
		}
	}
	void put(const char *name, const std::string &content)
	{
		auto tmp = sb_.root() / (std::string(name) + ".new");
		std::ofstream(tmp) << content;
		std::filesystem::rename(tmp, sb_.tmp_path(name));
	}
	/* "desc" of lv get turns to want within the bound */
	bool wait_desc(const std::string &want, std::chrono::milliseconds bound)
	{
		const std::string needle = "\"desc\":\"" + want + "\"";
		return lv::wait_until(bound, [&] {
			last_ = sb_.run(lv::ubus_cli({"-S", "call", "lv", "get"}), 10s).out;
			return last_.find(needle) != std::string::npos;
		});
	}
	/* the satellite's neighbour entry of the main AP holds its MAC */
	bool entry_valid()
	{
		const std::string out =
		        sb_.run({"ip", "neigh", "show", k_fap_ip, "dev", "br-lan"}).out;
		for (const char *state : {"REACHABLE", "STALE", "DELAY", "PROBE"})
			if (out.find(state) != std::string::npos)
				return true;
		return false;
	}
	lv::RunResult in_fap(const std::vector<std::string> &argv)
	{
		std::vector<std::string> full{"ip", "netns", "exec", "fap"};
		full.insert(full.end(), argv.begin(), argv.end());
		return sb_.run(full, 10s);
	}

	lv::Sandbox sb_;
	pid_t bus_ = -1;
	pid_t daemon_ = -1;
	std::string last_;
};

/* A satellite learns the Internet state from its main AP; here nobody tells
 * it, so a reachable main AP shows as "OFFLINE" and a lost one as "FAP.LOST". */
TEST_F(FapLost, LostAfterSixFailedChecksAndBackAtTheNext)
{
	ASSERT_TRUE(wait_desc("OFFLINE", 10s)) << last_ << sb_.console();
	EXPECT_TRUE(sb_.wait_file(sb_.tmp_path("is_online"), "0\n", 2s));

	struct cut {
		const char *what;
		std::vector<std::vector<std::string>> apply, undo;
		bool entry_fails; /* ARP goes unanswered too */
	} const cuts[] = {
	        {"nftables drops echo requests",
	         {{"nft", "add", "table", "ip", "lvtest"},
	          {"nft", "add", "chain", "ip", "lvtest", "in",
	           "{ type filter hook input priority 0 ; }"},
	          {"nft", "add", "rule", "ip", "lvtest", "in", "icmp", "type", "echo-request",
	           "drop"}},
	         {{"nft", "delete", "table", "ip", "lvtest"}},
	         false},
	        {"the main AP's link goes down",
	         {{"ip", "link", "set", "veth1", "down"}},
	         {{"ip", "link", "set", "veth1", "up"}},
	         true},
	};
	for (const cut &c : cuts) {
		SCOPED_TRACE(c.what);
		const size_t from = sb_.console_size();
		for (const auto &cmd : c.apply)
			ASSERT_TRUE(in_fap(cmd).ok()) << in_fap(cmd);
		/* six runs that time out after 4 s each, one check a second */
		ASSERT_TRUE(wait_desc("FAP.LOST", 20s)) << last_ << sb_.console();
		EXPECT_TRUE(sb_.wait_console("Connectivity changed: OFFLINE(0x1) -> FAP.LOST(0x5)",
		                             2s, from));
		EXPECT_TRUE(sb_.wait_file(sb_.tmp_path("is_online"), "1\n", 2s));

		if (c.entry_fails) {
			ASSERT_TRUE(lv::wait_until(10s, [&] { return !entry_valid(); }))
			        << sb_.run({"ip", "neigh", "show", k_fap_ip});
		}

		for (const auto &cmd : c.undo)
			ASSERT_TRUE(in_fap(cmd).ok());
		/* the next check finds it: a second and one ARP exchange */
		ASSERT_TRUE(wait_desc("OFFLINE", 5s)) << last_ << sb_.console();
		EXPECT_TRUE(sb_.wait_file(sb_.tmp_path("is_online"), "0\n", 2s));
	}
}

} // namespace
