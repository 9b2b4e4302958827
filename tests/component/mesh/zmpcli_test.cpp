/* The zmpcli stand-in against its responder on a main AP whose linkvane
 * answers "lv.inet" "request": the direct request a satellite makes. */

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "sandbox.h"

using namespace std::chrono_literals;

namespace
{

const std::string kFap = "192.0.2.1";

class ZmpcliTest : public testing::Test
{
      protected:
	void SetUp() override
	{
		LV_REQUIRE_SANDBOX(sb_);
		ASSERT_TRUE(sb_.add_peer("fap"));
		ASSERT_TRUE(sb_.veth("br-lan", "lan0", "fap"));
		ASSERT_TRUE(sb_.address("br-lan", "192.0.2.2/24"));
		ASSERT_TRUE(sb_.address("lan0", kFap + "/24", "fap"));
		/* a bound main AP in Router mode, offline: it answers conn 1 */
		ASSERT_TRUE(sb_.write_file(sb_.tmp_path("work_mode"),
		                           R"({"work_mode":"FAP","link2ap":0,"net_type":"FAP"})"
		                           "\n"));
		ASSERT_TRUE(sb_.write_file(sb_.tmp_path("sys_mode"), "Router\n"));
		ASSERT_TRUE(sb_.write_file(sb_.config_path("loginvault"),
		                           "config account 'main'\n\toption username 'admin'\n"
		                           "\toption shadow 'c0ffee'\n"));
		ASSERT_GT(lv::start_bus(sb_), 0) << sb_.last_error();
		ASSERT_GT(sb_.spawn({lv::bin("linkvane"), "-l", "d"}), 0) << sb_.last_error();
		ASSERT_TRUE(sb_.run(lv::ubus_cli({"-t", "5", "wait_for", "lv.inet"}), 10s).ok());
		std::string ready = (sb_.root() / "zmpd.out").string();
		ASSERT_GT(sb_.spawn({lv::bin("zmpd"), "-s", "/var/run/ubus.sock"},
		                    {.netns = "fap", .stdout_file = ready}),
		          0)
		        << sb_.last_error();
		ASSERT_TRUE(sb_.wait_file(ready, "ready\n", 5s));
	}
	lv::RunResult zmpcli(std::vector<std::string> args, std::vector<std::string> env = {})
	{
		std::vector<std::string> argv{lv::bin("zmpcli")};
		argv.insert(argv.end(), args.begin(), args.end());
		/* the request line on stdin, as the daemon writes it */
		std::vector<std::string> sh{"sh", "-c", "echo '{}' | \"$0\" \"$@\""};
		sh.insert(sh.end(), argv.begin(), argv.end());
		return sb_.run(sh, 20s, {.env = std::move(env)});
	}

	lv::Sandbox sb_;
};

TEST_F(ZmpcliTest, AnswersTheRightAccountAndNothingElse)
{
	auto ok = zmpcli({"-o", "0xc442", "-u", kFap, "-s", "-U", "admin", "-P", "c0ffee"});
	EXPECT_EQ(ok.exit_code(), 0) << ok;
	EXPECT_EQ(ok.out, "{\"result\":{\"conn\":1}}\n");

	struct row {
		const char *name;
		std::vector<std::string> args;
	};
	const row refused[] = {
	        {"wrong shadow", {"-o", "0xc442", "-u", kFap, "-s", "-U", "admin", "-P", "c0ffef"}},
	        {"wrong user", {"-o", "0xc442", "-u", kFap, "-s", "-U", "root", "-P", "c0ffee"}},
	        {"no account", {"-o", "0xc442", "-u", kFap, "-s", "-U"}},
	        {"unknown code", {"-o", "0xc440", "-u", kFap, "-s", "-U", "admin", "-P", "c0ffee"}},
	        {"no peer", {"-o", "0xc442"}},
	        {"nobody there",
	         {"-o", "0xc442", "-u", "192.0.2.9", "-s", "-U", "admin", "-P", "c0ffee"}},
	        {"refused port",
	         {"-o", "0xc442", "-u", "192.0.2.2", "-s", "-U", "admin", "-P", "c0ffee"}},
	};
	for (const row &r : refused) {
		SCOPED_TRACE(r.name);
		auto res = zmpcli(r.args);
		EXPECT_EQ(res.exit_code(), 1) << res;
		EXPECT_EQ(res.out, "");
	}
}

TEST_F(ZmpcliTest, EndsWithinItsBoundAndOnSigterm)
{
	/* a listener that accepts and never answers */
	std::string ready = (sb_.root() / "nc.out").string();
	ASSERT_GT(sb_.spawn({"python3", "-c",
	                     "import socket,time\ns=socket.socket()\ns.bind(('192.0.2.1',7351))\n"
	                     "s.listen()\nprint('ready',flush=True)\nc=s.accept()\ntime.sleep(60)"},
	                    {.netns = "fap", .stdout_file = ready}),
	          0);
	ASSERT_TRUE(sb_.wait_file(ready, "ready\n", 5s));
	auto res = zmpcli({"-o", "0xc442", "-u", kFap, "-s", "-U", "admin", "-P", "c0ffee"},
	                  {"LV_ZMP_PORT=7351", "LV_ZMP_TIMEOUT=2"});
	EXPECT_FALSE(res.timed_out);
	EXPECT_NE(res.exit_code(), 0) << res;

	pid_t pid = sb_.spawn(
	        {lv::bin("zmpcli"), "-o", "0xc442", "-u", kFap, "-s", "-U", "admin", "-P", "x"},
	        {.env = {"LV_ZMP_PORT=7351"}});
	ASSERT_GT(pid, 0);
	ASSERT_TRUE(sb_.signal(pid, SIGTERM));
	EXPECT_TRUE(sb_.wait_exit(pid, 5s).has_value());
}

} // namespace
