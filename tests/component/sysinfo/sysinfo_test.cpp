#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace
{

using namespace std::chrono_literals;

/* The "= " result lines of a probe run. */
std::vector<std::string> results(const lv::RunResult &r)
{
	std::vector<std::string> out;
	std::istringstream in(r.out);
	for (std::string line; std::getline(in, line);)
		if (line.rfind("= ", 0) == 0)
			out.push_back(line.substr(2));
	return out;
}

bool contains(const std::string &hay, const std::string &needle)
{
	return hay.find(needle) != std::string::npos;
}

class SysinfoTest : public testing::Test
{
      protected:
	void SetUp() override
	{
		LV_REQUIRE_SANDBOX(sb);
		/* no IPv6 chatter: the counters then hold exactly what the tests send */
		lv::RunResult r = sb.run({"sh", "-c",
		                          "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6 && "
		                          "echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6"});
		ASSERT_TRUE(r.ok()) << r;
	}

	lv::RunResult probe(const std::vector<std::string> &args, const lv::SpawnOptions &opt = {})
	{
		std::vector<std::string> argv{SYSINFO_PROBE};
		argv.insert(argv.end(), args.begin(), args.end());
		lv::RunResult r = sb.run(argv, 10s, opt);
		EXPECT_TRUE(r.ok()) << r;
		return r;
	}
	void write_tmp(const std::string &name, const std::string &content)
	{
		std::ofstream(sb.tmp_path(name), std::ios::trunc) << content;
	}
	/* interface name with its veth peer (same namespace, no address) and an
	 * address whose neighbour .2 has a permanent entry to a MAC nobody has
	 * (02:00:00:00:99:0N for the net's last digit N),
	 * so that sent frames are counted and nothing answers */
	void link(const std::string &ifname, const std::string &peer, const std::string &net)
	{
		ASSERT_TRUE(sb.veth(ifname, peer));
		ASSERT_TRUE(sb.link_up(peer));
		ASSERT_TRUE(sb.address(ifname, net + ".1/24"));
		ASSERT_TRUE(sb.arp(ifname, net + ".2",
		                   "02:00:00:00:99:0" + net.substr(net.size() - 1)));
	}

	lv::Sandbox sb;
};

TEST_F(SysinfoTest, WorkModeFileUnderTmp)
{
	const struct {
		const char *json; /* null: no file */
		const char *result;
	} cases[] = {
	        {R"({"work_mode":"RE","link2ap":1,"cap_mac":"AA-BB-CC-DD-EE-0F","net_type":"HAP"})",
	         "0 RE AP aa:bb:cc:dd:ee:0f"},
	        {R"({"work_mode":"FAP","link2ap":0,"cap_mac":"AA-BB-CC-DD-EE-0F"})",
	         "0 FAP Unknown (null)"},
	        {nullptr, "-1 Unknown Unknown (null)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.json ? c.json : "(none)");
		std::filesystem::remove(sb.tmp_path("work_mode"));
		if (c.json)
			write_tmp("work_mode", c.json);
		lv::RunResult r = probe({"work_mode"});
		EXPECT_EQ(results(r), std::vector<std::string>{c.result});
		if (!c.json) {
			EXPECT_TRUE(contains(r.err, "linkvane: ERR: [parse_work_mode_file] Read "
			                            "/tmp/work_mode: No such file or directory\n"))
			        << r;
		}
	}
}

TEST_F(SysinfoTest, ModeFromGroupInfoBindingAndSysMode)
{
	const struct {
		const char *group, *binded, *sys; /* null: no file */
		const char *result;
		const char *line;
	} cases[] = {
	        {R"({"role":"AP"})", nullptr, "Router\n", "Router FAP FAP", nullptr},
	        {R"({"role":"RE"})", nullptr, "ap\n", "AP RE RE", nullptr},
	        {"{}", "0\n", "Router\n", "Unknown Unknown Unknown",
	         "ERR: No role attr found in group-info\n"},
	        {"{}", "1\n", "Router\n", "Router Unknown Unknown", "NOTE: OB: 1.0 -> 2.0\n"},
	        {nullptr, "1\n", "Router\n", "Unknown Unknown Unknown",
	         "ERR: [util_get_mode] Failed to open /tmp/group-info: No such file or "
	         "directory\n"},
	        {R"({"role":"RE"})", nullptr, nullptr, "Unknown RE RE",
	         "ERR: [util_get_mode] Failed to open /tmp/sys_mode: No such file or directory\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.result);
		for (auto [name, content] :
		     {std::pair{"group-info", c.group}, std::pair{"is_binded", c.binded},
		      std::pair{"sys_mode", c.sys}}) {
			std::filesystem::remove(sb.tmp_path(name));
			if (content)
				write_tmp(name, content);
		}
		lv::RunResult r = probe({"mode"});
		EXPECT_EQ(results(r), std::vector<std::string>{c.result});
		if (c.line) {
			EXPECT_TRUE(contains(r.out + r.err, c.line)) << r;
		}
	}
}

TEST_F(SysinfoTest, CountersOfRealInterfacesByPattern)
{
	const struct {
		const char *ifname, *peer, *net;
		int frames; /* of 1000 bytes */
	} links[] = {
	        {"wifi0", "pw0", "10.0.0", 1},    {"wifi1", "pw1", "10.0.1", 2},
	        {"wifi0.1", "pw01", "10.0.2", 4}, {"eth0", "pe0", "10.0.3", 8},
	        {"eth0.1", "pe01", "10.0.4", 16},
	};
	for (const auto &l : links) {
		link(l.ifname, l.peer, l.net);
		std::string src = std::string(l.net) + ".1", dst = std::string(l.net) + ".2";
		lv::RunResult r = probe(
		        {"send", src, dst, std::to_string(1000 - 42), std::to_string(l.frames)});
		ASSERT_EQ(results(r), std::vector<std::string>{"sent"}) << r;
	}
	/* what one interface sends, its peer receives */
	lv::RunResult r = probe(
	        {"bytes", "wifi*", "wifi*~", "eth0", "eth0.1", "pw*", "p*~", "eth", "nothing*"});
	EXPECT_EQ(results(r), (std::vector<std::string>{
	                              "wifi* 0 0 7000",
	                              "wifi*~ 0 0 3000",
	                              "eth0 0 0 8000",
	                              "eth0.1 0 0 16000",
	                              "pw* 0 7000 0",
	                              "p*~ 0 31000 0",
	                              "eth 0 0 0",
	                              "nothing* 0 0 0",
	                      }));
}

TEST_F(SysinfoTest, SpeedOfTrafficThroughAVethPair)
{
	link("eth0", "eth0p", "10.0.3");
	lv::RunResult r = probe({"speed", "10.0.3.1", "10.0.3.2"});
	std::vector<std::string> res = results(r);
	ASSERT_EQ(res.size(), 11u) << r;
	for (size_t i = 0; i < 5; i++)
		EXPECT_EQ(res[i].substr(res[i].rfind(' ')), " -1.000000") << res[i];
	double elapsed = std::stod(res[10].substr(res[10].find(' ') + 1));
	ASSERT_GE(elapsed, 1.0);
	/* 1 MiB in about a second: 8 Mbit/s of 2^20 bits */
	const double expect[] = {8.0, 0.0, 8.0, 8.0, 16.0};
	for (size_t i = 0; i < 5; i++) {
		SCOPED_TRACE(res[5 + i]);
		double rate = std::stod(res[5 + i].substr(res[5 + i].rfind(' ') + 1));
		/* the reader's clock and ours differ by scheduling delays under load */
		EXPECT_NEAR(rate, expect[i] / elapsed, 0.05 * expect[i] + 1e-9);
	}
}

TEST_F(SysinfoTest, DefaultRoutesAndArpEntries)
{
	link("eth0", "pe0", "10.0.3");
	link("eth0.1", "pe01", "10.0.4");
	EXPECT_EQ(results(probe({"defgw"})), std::vector<std::string>{"0.0.0.0"});
	ASSERT_TRUE(sb.ip(
	        {"route", "add", "default", "via", "10.0.4.2", "dev", "eth0.1", "metric", "5"}));
	ASSERT_TRUE(sb.ip(
	        {"route", "add", "default", "via", "10.0.3.2", "dev", "eth0", "metric", "1"}));
	ASSERT_TRUE(sb.arp("eth0", "10.0.3.7", "02:00:00:00:03:07"));
	ASSERT_TRUE(sb.arp("eth0", "10.0.3.9", ""));

	const struct {
		std::vector<std::string> args;
		const char *result;
	} cases[] = {
	        {{"defgw"}, "10.0.3.2"}, /* the first listed: lowest metric */
	        {{"defgw", "eth0.1"}, "10.0.4.2"},
	        {{"defgw", "wifi0"}, "0.0.0.0"},
	        {{"arp", "10.0.3.7"}, "02:00:00:00:03:07"},
	        {{"arp", "10.0.3.9"}, "00:00:00:00:00:00"}, /* incomplete */
	        {{"arp", "10.0.3.8"}, "00:00:00:00:00:00"},
	        {{"arp", "0.0.0.0"}, "00:00:00:00:00:00"},
	        {{"rarp", "02:00:00:00:03:07"}, "10.0.3.7"},
	        {{"rarp", "02:00:00:00:99:04"}, "10.0.4.2"},
	        {{"rarp", "02:00:00:00:03:0A"}, "0.0.0.0"},
	        {{"rarp", "00:00:00:00:00:00"}, "0.0.0.0"}, /* the incomplete entry's */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args.back());
		EXPECT_EQ(results(probe(c.args)), std::vector<std::string>{c.result});
	}
	ASSERT_TRUE(sb.arp("eth0", "10.0.3.10", "02:00:00:00:03:0a"));
	EXPECT_EQ(results(probe({"rarp", "02:00:00:00:03:0A"})),
	          std::vector<std::string>{"0.0.0.0"});
	EXPECT_EQ(results(probe({"rarp", "02:00:00:00:03:0a"})),
	          std::vector<std::string>{"10.0.3.10"});
}

TEST_F(SysinfoTest, DeviceIdentityFromTheStandIn)
{
	const std::string id40(40, 'c');
	std::filesystem::create_directories(sb.tmp_path("fwident"));
	lv::SpawnOptions path;
	path.env = {std::string("PATH=") + FWIDENT_DIR + ":/usr/bin:/bin"};

	/* 39 fails, and the program is not run again for the next 30 s */
	lv::RunResult r = probe({"devid", id40.substr(1), id40, id40}, path);
	EXPECT_EQ(results(r),
	          (std::vector<std::string>{"devid (null)", "devid (null)", "devid (null)"}));
	EXPECT_TRUE(contains(r.err, "ERR: Invalid dev_id: len=39\n")) << r;
	EXPECT_EQ(r.err.find("Invalid dev_id"), r.err.rfind("Invalid dev_id")) << r;
	/* 40 is kept, whatever the program says later */
	r = probe({"devid", id40, id40 + "d", "-"}, path);
	EXPECT_EQ(results(r),
	          (std::vector<std::string>{"devid " + id40, "devid " + id40, "devid " + id40}));
	EXPECT_FALSE(contains(r.err, "Invalid dev_id")) << r;

	/* without an override the stand-in derives a stable identity */
	if (!std::filesystem::exists("/etc/machine-id"))
		GTEST_SKIP() << "no /etc/machine-id to derive an identity from";
	std::vector<std::string> first = results(probe({"devid", "-"}, path));
	ASSERT_EQ(first.size(), 1u);
	EXPECT_EQ(first[0].size(), std::string("devid ").size() + 40) << first[0];
	EXPECT_EQ(results(probe({"devid", "-"}, path)), first);

	/* no program at all */
	lv::SpawnOptions nopath;
	nopath.env = {"PATH=/nonexistent"};
	r = probe({"devid", "-"}, nopath);
	EXPECT_EQ(results(r), std::vector<std::string>{"devid (null)"});
	EXPECT_TRUE(contains(r.err, "ERR: Invalid dev_id: len=0\n")) << r;
}

} // namespace
