/* The programs the daemon starts, the identity program (through popen) and
 * the management-protocol client (fork and exec), hold only their standard
 * descriptors: nothing the daemon opened (bus socket, inotify, event loop,
 * /proc/net tables, logs) reaches them. Both are a reporting stand-in,
 * fd_report, under those names on the daemon's PATH. */

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "sandbox.h"

using namespace std::chrono_literals;

namespace
{

constexpr const char *k_fap_mac = "02:00:00:00:0f:01";
constexpr const char *k_fap_ip = "192.0.2.2";

struct child_case {
	const char *what;
	const char *program;
	/* status files and network of the node, before the daemon starts */
	std::function<void(lv::Sandbox &)> before;
	/* makes the running daemon start the program */
	std::function<void(lv::Sandbox &)> start_it;
};

void PrintTo(const child_case &c, std::ostream *os)
{
	*os << c.what;
}

void put(lv::Sandbox &sb, const std::string &name, const std::string &content)
{
	std::filesystem::create_directories(sb.tmp_path(name).parent_path());
	ASSERT_TRUE(sb.write_file(sb.tmp_path(name), content));
}

/* The descriptor numbers in a report, blank-separated. Under qemu-user on a
 * target of the other byte order the emulator answers an open of
 * /proc/net/route with a memfd of its own, made without close-on-exec
 * whatever the program asked for: that one is the emulator's, not ours. */
std::string numbers(const std::string &report)
{
	std::istringstream in(report);
	std::string line, out;
	while (std::getline(in, line))
		if (line.find("/memfd:qemu-open") == std::string::npos)
			out += (out.empty() ? "" : " ") + line.substr(0, line.find(' '));
	return out;
}

class ChildDescriptors : public testing::TestWithParam<child_case>
{
};

TEST_P(ChildDescriptors, OnlyTheStandardThree)
{
	const child_case &c = GetParam();
	lv::Sandbox sb;
	LV_REQUIRE_SANDBOX(sb);
	std::filesystem::create_directories(sb.tmp_path("bin"));
	std::filesystem::create_directories(sb.tmp_path("fds"));
	std::filesystem::create_symlink(LV_FD_REPORT, sb.tmp_path("bin") / c.program);
	ASSERT_TRUE(sb.write_file(sb.config_path("loginvault"),
	                          "config account 'main'\n\toption username 'admin'\n"
	                          "\toption shadow 'c0ffee'\n"));
	c.before(sb);

	ASSERT_GT(lv::start_bus(sb), 0) << sb.last_error();
	pid_t daemon;
	ASSERT_GT(daemon = sb.spawn({lv::bin("linkvane"), "-l", "d"},
	                            {.env = {"PATH=/tmp/bin:/usr/bin:/bin"}}),
	          0)
	        << sb.last_error();
	ASSERT_TRUE(sb.run({lv::bin("ubus"), "-t", "5", "wait_for", "lv"}, 10s).ok())
	        << sb.console();
	c.start_it(sb);

	const auto report = sb.tmp_path("fds") / c.program;
	ASSERT_TRUE(sb.wait_path(report, 30s)) << sb.console();
	std::ifstream in(report);
	const std::string fds((std::istreambuf_iterator<char>(in)),
	                      std::istreambuf_iterator<char>());
	EXPECT_EQ(numbers(fds), "0 1 2")
	        << fds << "the daemon's: "
	        << sb.run({"ls", "-l", "/proc/" + std::to_string(daemon) + "/fd"});
}

const child_case k_cases[] = {
        /* a bound main AP with a device list: the bus method "debug" marks the
         * node's own entry, which needs the identity */
        {"identity program", "fwident",
         [](lv::Sandbox &sb) {
	         put(sb, "work_mode", R"({"work_mode":"FAP","link2ap":0,"net_type":"FAP"})");
	         put(sb, "group-info", R"({"role":"FAP"})");
	         put(sb, "is_binded", "1\n");
	         put(sb, "sys_mode", "Router\n");
	         put(sb, "sync-server/mesh_dev_list",
	             R"({"0123456789abcdef0123456789abcdef00000001":)"
	             R"({"mac":"02:00:00:00:0f:02","ip":"192.0.2.3","role":"RE",)"
	             R"("device_model":"LV-SIM"}})");
         },
         [](lv::Sandbox &sb) {
	         auto r = sb.run({lv::bin("ubus"), "call", "lv", "debug"}, 10s);
	         EXPECT_TRUE(r.ok()) << r;
         }},
        /* a satellite bound while running, whose main AP it has not found: once
         * it finds it, before any exchange made the binding complete, it asks
         * the main AP directly */
        {"management-protocol client", "zmpcli",
         [](lv::Sandbox &sb) {
	         ASSERT_TRUE(sb.add_peer("fap")) << sb.last_error();
	         ASSERT_TRUE(sb.bridge("br-lan")) << sb.last_error();
	         ASSERT_TRUE(sb.veth("lan0", "veth1", "fap")) << sb.last_error();
	         ASSERT_TRUE(sb.attach("lan0", "br-lan")) << sb.last_error();
	         ASSERT_TRUE(sb.link_up("lan0")) << sb.last_error();
	         ASSERT_TRUE(sb.address("br-lan", "192.0.2.1/24")) << sb.last_error();
	         ASSERT_TRUE(sb.set_mac("veth1", k_fap_mac, "fap")) << sb.last_error();
	         ASSERT_TRUE(sb.address("veth1", std::string(k_fap_ip) + "/24", "fap"))
	                 << sb.last_error();
	         put(sb, "work_mode",
	             std::string(R"({"work_mode":"RE","net_type":"RE","link2ap":1,"cap_mac":")") +
	                     k_fap_mac + R"("})");
	         put(sb, "group-info", "{}\n"); /* bound only by the flag file */
	         put(sb, "is_binded", "0\n");
	         put(sb, "sys_mode", "Router\n");
         },
         [](lv::Sandbox &sb) {
	         const size_t from = sb.console_size();
	         put(sb, "is_binded", "1\n");
	         /* bound now: the main-AP check runs, and fails without an address */
	         ASSERT_TRUE(sb.wait_console("Mode changed: Unknown -> Router", 10s, from))
	                 << sb.console();
	         auto ping = sb.run({"ping", "-c", "1", "-W", "2", k_fap_ip});
	         EXPECT_TRUE(ping.ok()) << ping;
         }},
};

INSTANTIATE_TEST_SUITE_P(Programs, ChildDescriptors, testing::ValuesIn(k_cases),
                         [](const testing::TestParamInfo<child_case> &i) {
	                         return std::string(i.param.program);
                         });

} // namespace
