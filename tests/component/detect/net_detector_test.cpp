/* The real daemon on a main access point: its Internet detector asks a DNS
 * server across a WAN link in the sandbox, its forwarding counters come from
 * libfwdstat. */

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "component/detect/wan_sandbox.h"

using namespace std::chrono_literals;

namespace
{

constexpr const char *k_dns_ip = lv::WAN_GW_IP; /* the ISP's resolver and gateway */

class NetDetector : public testing::Test
{
      protected:
	void SetUp() override
	{
		LV_REQUIRE_SANDBOX(sb_);
		ASSERT_TRUE(lv::wan(sb_));

		dns_control_ = sb_.tmp_path("dns_answer");
		dns_ = sb_.spawn(
		        {LV_DNS_ANSWERER, k_dns_ip, "/tmp/dns_answer"},
		        {.netns = "isp", .stdout_file = (sb_.root() / "dns.log").string()});
		ASSERT_GT(dns_, 0) << sb_.last_error();
		ASSERT_TRUE(sb_.wait_file_contains(sb_.root() / "dns.log", "ready", 5s));

		bus_ = sb_.spawn({lv::bin("ubusd"), "-s", "/var/run/ubus.sock"});
		ASSERT_GT(bus_, 0) << sb_.last_error();
		ASSERT_TRUE(sb_.wait_path(sb_.run_path("ubus.sock"), 5s));

		ASSERT_TRUE(lv::main_ap_files(sb_));
		counters(1000, 1000);
	}
	void TearDown() override
	{
		if (daemon_ > 0) {
			EXPECT_EQ(sb_.stop(daemon_), 0) << sb_.console();
		}
	}
	void answer(const std::string &how)
	{
		ASSERT_TRUE(sb_.write_file(dns_control_, how + "\n"));
	}
	void counters(uint64_t rx, uint64_t tx)
	{
		ASSERT_TRUE(sb_.write_file(sb_.tmp_path("fwd_counters"),
		                           std::to_string(rx) + " " + std::to_string(tx) + "\n"));
	}
	/* "ubus listen lv.online", known to be registered once it printed a probe */
	void listen_online()
	{
		events_ = sb_.root() / "events.log";
		listener_ = sb_.spawn(lv::ubus_cli({"listen", "lv.online"}),
		                      {.stdout_file = events_.string()});
		ASSERT_GT(listener_, 0) << sb_.last_error();
		for (int i = 0; i < 100; i++) {
			sb_.run(lv::ubus_cli({"send", "lv.online", R"({"probe":1})"}), 5s);
			if (sb_.wait_file_contains(events_, "probe", 100ms))
				return;
		}
		FAIL() << "listener never registered";
	}
	void start_daemon(std::vector<std::string> extra = {})
	{
		std::vector<std::string> argv{lv::bin("linkvane")};
		argv.insert(argv.end(), extra.begin(), extra.end());
		daemon_ = sb_.spawn(argv, {.env = {"LD_PRELOAD=" LV_FWDSTAT_NAME,
		                                   "LD_LIBRARY_PATH=" LV_FWDSTAT_DIR,
		                                   "LV_FWDSTAT_FILE=/tmp/fwd_counters",
		                                   "ASAN_OPTIONS=verify_asan_link_order=0"}});
		ASSERT_GT(daemon_, 0) << sb_.last_error();
	}
	std::string get()
	{
		return sb_.run(lv::ubus_cli({"-S", "-t", "5", "call", "lv", "get"}), 10s).out;
	}
	bool wait_get(const std::string &want, std::chrono::milliseconds timeout = 10s)
	{
		return lv::wait_until(timeout, [&] { return get() == want; });
	}
	std::string events_text()
	{
		std::ifstream f(events_);
		return std::string((std::istreambuf_iterator<char>(f)), {});
	}
	size_t count(const std::filesystem::path &file, const std::string &needle)
	{
		std::ifstream f(file);
		std::string text((std::istreambuf_iterator<char>(f)), {});
		size_t n = 0;
		for (size_t p = text.find(needle); p != std::string::npos;
		     p = text.find(needle, p + 1))
			n++;
		return n;
	}

	lv::Sandbox sb_;
	std::filesystem::path dns_control_;
	std::filesystem::path events_;
	pid_t dns_ = -1;
	pid_t bus_ = -1;
	pid_t listener_ = -1;
	pid_t daemon_ = -1;
};

const std::string k_online = "{\"status\":0,\"desc\":\"ONLINE\"}\n";
const std::string k_offline = "{\"status\":1,\"desc\":\"OFFLINE\"}\n";

TEST_F(NetDetector, MainApGoesOnline)
{
	listen_online();
	start_daemon();
	ASSERT_TRUE(wait_get(k_online)) << get() << sb_.console();
	EXPECT_TRUE(sb_.wait_file(sb_.tmp_path("is_online"), "0\n", 2s));
	EXPECT_TRUE(sb_.wait_file(sb_.tmp_path("once_online"), "1\n", 2s));
	/* the nameserver in host order: 198.51.100.1 is 0xc6336401, which the
	 * bus's JSON form prints as a signed 32-bit number */
	const std::string event = "{ \"lv.online\": {\"status\":0,\"nameserver\":-969710591,"
	                          "\"ns_endian(debug)\":\"Host\"} }";
	EXPECT_TRUE(sb_.wait_file_contains(events_, event, 2s)) << events_text();
	EXPECT_EQ(count(events_, "\"status\":0"), 1u);
	EXPECT_GE(count(sb_.root() / "dns.log", "query "), 1u);
	/* "check" makes the detector ask once more */
	const size_t asked = count(sb_.root() / "dns.log", "query ");
	auto check = sb_.run(lv::ubus_cli({"call", "lv", "check"}), 5s);
	EXPECT_TRUE(check.ok()) << check;
	lv::wait_until(2s, [&] { return count(sb_.root() / "dns.log", "query ") != asked; });
	EXPECT_EQ(count(sb_.root() / "dns.log", "query "), asked + 1);
	lv::wait_until(2s, [&] { return count(events_, "\"status\":0") >= 2; });
	EXPECT_EQ(count(events_, "\"status\":0"), 2u) << events_text();
	/* the forwarding counters are read: no "Failed to get statistics" */
	EXPECT_EQ(sb_.console().find("Failed to get statistics"), std::string::npos)
	        << sb_.console();
}

TEST_F(NetDetector, SinkholeAnswerStaysOffline)
{
	answer("0.0.0.0");
	start_daemon({"-l", "debug"});
	ASSERT_TRUE(sb_.wait_console("Internet detection result: Detection Failed", 10s))
	        << sb_.console();
	EXPECT_EQ(get(), k_offline);
	EXPECT_TRUE(sb_.wait_file(sb_.tmp_path("once_online"), "0\n", 2s));

	/* the resolver comes back with a real answer: a rewrite of the resolver
	 * file makes the check (3 s later) that finds it */
	answer("203.0.113.7");
	ASSERT_TRUE(sb_.write_file(sb_.tmp_path("resolv.conf.auto"),
	                           std::string("nameserver ") + k_dns_ip + "\n# renewed\n"));
	ASSERT_TRUE(wait_get(k_online, 15s)) << get() << sb_.console();
	EXPECT_TRUE(sb_.wait_file(sb_.tmp_path("once_online"), "1\n", 2s));
}

TEST_F(NetDetector, WanLinkDownIsOfflineAtOnceAndUpChecksAgain)
{
	start_daemon();
	ASSERT_TRUE(wait_get(k_online)) << get() << sb_.console();
	auto r = sb_.run(lv::ubus_cli({"send", "network.device.link",
	                               R"({"action":"down","device":"br-wan"})"}),
	                 5s);
	ASSERT_TRUE(r.ok()) << r;
	EXPECT_TRUE(sb_.wait_file(sb_.tmp_path("is_online"), "1\n", 2s)) << sb_.console();
	EXPECT_EQ(get(), k_offline);

	r = sb_.run(lv::ubus_cli({"send", "network.device.link",
	                          R"({"action":"up","device":"br-wan"})"}),
	            5s);
	ASSERT_TRUE(r.ok()) << r;
	EXPECT_TRUE(wait_get(k_online)) << get() << sb_.console();
}

TEST_F(NetDetector, WithoutTheCounterSourceEveryPollFails)
{
	daemon_ = sb_.spawn({lv::bin("linkvane")});
	ASSERT_GT(daemon_, 0) << sb_.last_error();
	ASSERT_TRUE(wait_get(k_online)) << get() << sb_.console();
	EXPECT_TRUE(sb_.wait_console(
	        "linkvane: ERR: [get_fwd_stats] Failed to get statistics: Protocol not available",
	        5s))
	        << sb_.console();
}

/* The detector on the test clock, inside a sandbox with the same WAN, one
 * case per sandbox. */
class NetDetectorInSandbox : public testing::TestWithParam<const char *>
{
};

TEST_P(NetDetectorInSandbox, Runs)
{
	lv::Sandbox sb;
	LV_REQUIRE_SANDBOX(sb);
	ASSERT_TRUE(lv::wan(sb));
	const lv::RunResult r =
	        sb.run({LV_NET_DETECTOR_INSIDE,
	                std::string("--gtest_filter=NetDetectorInside.") + GetParam()},
	               60s);
	EXPECT_TRUE(r.ok()) << r;
	EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, NetDetectorInSandbox,
                         testing::Values("SuccessesEventsAndOnceOnline",
                                         "ResolverFileRewriteChecksThreeSecondsLater",
                                         "GatewayMacChangeChecksButTheFirstReadingDoesNot",
                                         "StopDuringAQueryReportsNothingAndStartWritesZero",
                                         "DeadUpstreamWithTrafficFlowingEndsInATimeout"));

} // namespace
