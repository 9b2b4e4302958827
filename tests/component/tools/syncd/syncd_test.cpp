/* The sync daemon stand-in between nodes: each node a network namespace on
 * one mesh bridge with its own bus daemon, syncd and a test "lv.inet". */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "component/mesh/mesh_nodes.h"

namespace
{

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs whole nodes in real time and judges them from outside, by the replies of the ubus tool, the
// device lists and the logs of the test bus objects. mesh_of() has to come first: it brings up
// each node's bus daemon and then its sync daemon, and returns once each list names each node. A
// case then starts the bus objects it needs with inet() and sends requests with call(). A node
// without such an object answers with an error, which one case relies on.
class Syncd : public ::testing::Test
{
      protected:
	mesh_nodes::mesh m;
	std::vector<pid_t> syncd_pids;

	void SetUp() override
	{
		if (m.sb.unavailable())
			GTEST_SKIP() << "sandbox unavailable: " << m.sb.error();
		ASSERT_TRUE(m.usable()) << m.sb.error();
	}

	lv::Sandbox &sb()
	{
		return m.sb;
	}
	std::string sock(size_t i) const
	{
		return "/var/run/" + m.nodes[i].name + ".sock";
	}
	/* Inside path; the host sees it under sb().tmp_path(). */
	std::string devlist(size_t i) const
	{
		return m.nodes[i].name + "_dev/mesh_dev_list";
	}
	std::string read(const fs::path &p) const
	{
		std::ifstream in(p);
		std::stringstream ss;
		ss << in.rdbuf();
		return ss.str();
	}
	std::string inet_log(size_t i) const
	{
		return read(m.sb.tmp_path(m.nodes[i].name + ".inet"));
	}

	/* Nodes with the given roles, each with its bus daemon and syncd; extra
	 * syncd arguments per node replace "-r ROLE". */
	void mesh_of(const std::vector<std::string> &roles,
	             const std::vector<std::vector<std::string>> &extra = {})
	{
		// All nodes and their MAC addresses exist before the first daemon starts, so the lists can
		// be compared with known text.
		for (auto &r : roles) {
			ASSERT_TRUE(m.add(r, true)) << sb().last_error();
			ASSERT_TRUE(sb().set_mac("br-lan", mac(m.nodes.size() - 1),
			                         m.nodes.back().name));
		}
		for (size_t i = 0; i < roles.size(); i++) {
			auto &n = m.nodes[i];
			n.bus = sb().spawn({lv::bin("ubusd"), "-s", sock(i)}, {.netns = n.name});
			ASSERT_GT(n.bus, 0) << sb().last_error();
			ASSERT_TRUE(sb().wait_path(sb().run_path(n.name + ".sock"), 5s));
			// An empty entry counts as none, so a case can give arguments to node 2 alone and node
			// 1 still gets -r with its role.
			start_syncd(i, i < extra.size() && !extra[i].empty()
			                       ? extra[i]
			                       : std::vector<std::string>{"-r", n.role});
		}
		// Each list is checked for each id, its own included. A request sent earlier could miss a
		// node and report a smaller total.
		for (size_t i = 0; i < roles.size(); i++)
			for (auto &other : m.nodes)
				ASSERT_TRUE(sb().wait_file_contains(sb().tmp_path(devlist(i)),
				                                    other.id, 5s))
				        << m.nodes[i].name << ": "
				        << read(sb().tmp_path(devlist(i)));
	}

	void start_syncd(size_t i, const std::vector<std::string> &more)
	{
		auto &n = m.nodes[i];
		std::vector<std::string> argv = {
		        lv::bin("syncd"),    "-s", sock(i), "-i", "br-lan", "-d", n.id, "-f",
		        "/tmp/" + devlist(i)};
		argv.insert(argv.end(), more.begin(), more.end());
		n.syncd = sb().spawn(argv,
		                     {.netns = n.name,
		                      .stderr_file = sb().tmp_path(n.name + ".syncd").string()});
		ASSERT_GT(n.syncd, 0) << sb().last_error();
		ASSERT_TRUE(bus_has(i, "sync"));
	}

	bool bus_has(size_t i, const std::string &object)
	{
		auto r = sb().run({lv::bin("ubus"), "-s", sock(i), "-t", "5", "wait_for", object},
		                  10s);
		return r.ok();
	}

	void inet(size_t i, const std::string &conn)
	{
		auto &n = m.nodes[i];
		std::string log = sb().tmp_path(n.name + ".inet").string();
		ASSERT_GT(sb().spawn({LV_INET_OBJECT, sock(i), conn},
		                     {.netns = n.name, .stdout_file = log}),
		          0);
		ASSERT_TRUE(sb().wait_file_contains(log, "ready\n", 5s));
	}

	lv::RunResult call(size_t i, const std::string &method, const std::string &json)
	{
		// The tool's own limit of 10 s is below the 15 s for the process, so a stuck call normally
		// ends with the tool's own error.
		return sb().run({lv::bin("ubus"), "-S", "-s", sock(i), "-t", "10", "call", "sync",
		                 method, json},
		                15s, {.netns = m.nodes[i].name});
	}

	// target and params are pasted in as raw JSON, a member and an object, with no escaping.
	// Opcode 0xc440, target "target_type":"RE" and params {} give
	// {"include_myself":false,"opcode":"0xc440","data":{"params":{}},"target_type":"RE"}.
	std::string message(const std::string &opcode, const std::string &target,
	                    const std::string &params, bool include_myself = false)
	{
		return std::string("{\"include_myself\":") + (include_myself ? "true" : "false") +
		       ",\"opcode\":\"" + opcode + "\",\"data\":{\"params\":" + params + "}," +
		       target + "}";
	}

	// Index 0 gives 02:00:00:00:00:01. The last pair has room for one digit, so indexes 0 to 8
	// give valid addresses.
	static std::string mac(size_t i)
	{
		return "02:00:00:00:00:0" + std::to_string(i + 1);
	}
};

TEST_F(Syncd, RequestReachesTheMainApAndTheDeviceListNamesEveryNode)
{
	// Links planted where the list is written are replaced, never written through.
	ASSERT_TRUE(sb().write_file(sb().tmp_path("victim"), "keep"));
	fs::create_directories(sb().tmp_path("n1_dev"));
	fs::create_symlink("/tmp/victim", sb().tmp_path("n1_dev/mesh_dev_list"));
	fs::create_symlink("/tmp/victim", sb().tmp_path("n1_dev/mesh_dev_list.tmp"));
	ASSERT_TRUE(sb().write_file(sb().tmp_path("n2_work_mode"), "{\"work_mode\":\"RE\"}"));

	// Node 2 gets no -r, so its role has to come from the work-mode file, which must exist by now.
	mesh_of({"FAP", "RE"}, {{}, {"-w", "/tmp/n2_work_mode", "-m", "XE75"}});
	inet(0, "1");
	inet(1, "0");
	auto &ap = m.nodes[0], &re = m.nodes[1];
	EXPECT_EQ(read(sb().tmp_path("victim")), "keep");
	EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(sb().tmp_path(devlist(0)))));
	// Both nodes must write the same bytes, so the order of the entries cannot depend on which
	// node writes the list.
	std::string expected =
	        "{\"" + ap.id + "\":{\"mac\":\"" + mac(0) +
	        "\",\"ip\":\"192.0.2.1\",\"role\":\"FAP\",\"device_model\":\"LV-SIM\"},\"" + re.id +
	        "\":{\"mac\":\"" + mac(1) +
	        "\",\"ip\":\"192.0.2.2\",\"role\":\"RE\",\"device_model\":\"XE75\"}}\n";
	EXPECT_EQ(read(sb().tmp_path(devlist(0))), expected);
	EXPECT_EQ(read(sb().tmp_path(devlist(1))), expected);

	// The target AP also takes in the FAP role. The reply's conn of 1 matches the value given to
	// inet(0), and its sent_at differs from the one sent, so an echo of the parameters would not
	// pass.
	auto r = call(1, "request",
	              message("0xc442", "\"target_type\":\"AP\"",
	                      "{\"src_id\":\"" + re.id + "\",\"sent_at\":[5,6]}"));
	ASSERT_TRUE(r.ok()) << r;
	EXPECT_EQ(r.out, "{\"success\":1,\"total\":1,\"data\":{\"result\":{\"conn\":1,\"sent_at\":["
	                 "7,8]}}}\n");
	EXPECT_EQ(inet_log(0),
	          "ready\ncall request {\"src_id\":\"" + re.id +
	                  "\",\"sent_at\":[5,6]} src_id:string sent_at:array(int32 int32)\n");

	// A notification of one node goes by "send": accepted at once, delivered after.
	r = call(0, "send",
	         message("0xc440", "\"target_id\":\"" + re.id + "\"", "{\"sent_at\":[1,2]}"));
	ASSERT_TRUE(r.ok()) << r;
	EXPECT_TRUE(sb().wait_file_contains(sb().tmp_path("n2.inet"), "call up {\"sent_at\":[1,2]}",
	                                    5s))
	        << inet_log(1);

	// The node's role follows its work-mode file.
	ASSERT_TRUE(sb().write_file(sb().tmp_path("n2_work_mode"), "{\"work_mode\":\"AP\"}"));
	// The change is made on node 2 but read from node 1's list, so it has to cross the bridge. The
	// quoted "AP" does not match the "FAP" entry.
	EXPECT_TRUE(sb().wait_file_contains(sb().tmp_path(devlist(0)), "\"role\":\"AP\"", 5s));
}

TEST_F(Syncd, BroadcastKeepsTheParameterTypesAndSkipsTheSender)
{
	mesh_of({"FAP", "RE", "RE"});
	for (size_t i = 0; i < 3; i++)
		inet(i, "0");
	// 5000000000 is above the largest 32-bit value, 4294967295, so it has to arrive as int64 while
	// 5 and 6 stay int32.
	const std::string params = "{\"src_id\":\"x\",\"sent_at\":[5,6],\"big\":5000000000,"
	                           "\"flag\":true,\"t\":{\"a\":\"b\"}}";
	const std::string types =
	        " src_id:string sent_at:array(int32 int32) big:int64 flag:bool t:table(a:string)\n";

	// Two nodes have the role RE, but one of them is the sender, so 2 - 1 = 1 is counted.
	auto r = call(1, "request", message("0xc441", "\"target_type\":\"RE\"", params));
	ASSERT_TRUE(r.ok()) << r;
	EXPECT_EQ(r.out, "{\"success\":1,\"total\":1}\n");
	EXPECT_EQ(inet_log(2), "ready\ncall down " + params + types);
	EXPECT_EQ(inet_log(1), "ready\n");
	EXPECT_EQ(inet_log(0), "ready\n");

	r = call(1, "request", message("0xc441", "\"target_type\":\"RE\"", params, true));
	ASSERT_TRUE(r.ok()) << r;
	EXPECT_EQ(r.out, "{\"success\":2,\"total\":2}\n");
	EXPECT_EQ(inet_log(1), "ready\ncall down " + params + types);

	// The sender is not an RE here, so nothing is left out and both satellites count.
	r = call(0, "request", message("0xc440", "\"target_type\":\"RE\"", "{}"));
	ASSERT_TRUE(r.ok()) << r;
	EXPECT_EQ(r.out, "{\"success\":2,\"total\":2}\n");
	EXPECT_EQ(inet_log(0), "ready\n");
}

TEST_F(Syncd, EveryRequestEndsWithAFinalStatusInBoundedTime)
{
	mesh_of({"FAP", "RE", "RE"});
	inet(1, "silent"); // answers nothing; node 3 has no "lv.inet" at all
	auto &n2 = m.nodes[1], &n3 = m.nodes[2];

	auto t0 = std::chrono::steady_clock::now();
	auto r = call(0, "request", message("0xc440", "\"target_type\":\"RE\"", "{}"));
	ASSERT_TRUE(r.ok()) << r;
	EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
	EXPECT_NE(r.out.find("\"success\":0,\"total\":2,\"errmsg\":"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find(n2.id + ": Request timed out"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find(n3.id + ": Not found"), std::string::npos) << r.out;

	const std::string nobody(40, 'z');
	r = call(0, "request", message("0xc442", "\"target_id\":\"" + nobody + "\"", "{}"));
	ASSERT_TRUE(r.ok()) << r;
	EXPECT_EQ(r.out,
	          "{\"success\":0,\"total\":1,\"errmsg\":\"" + nobody + ": unknown node\"}\n");
	// Where "request" reports an unknown node in its reply, "send" fails the call itself.
	r = call(0, "send", message("0xc440", "\"target_id\":\"" + nobody + "\"", "{}"));
	EXPECT_FALSE(r.ok()) << r;
	r = call(0, "send", "{\"target_type\":\"RE\"}");
	EXPECT_FALSE(r.ok()) << r;
	r = call(0, "request", message("0xc440", "\"target_type\":\"HAP\"", "{}"));
	ASSERT_TRUE(r.ok()) << r;
	EXPECT_EQ(r.out, "{\"success\":0,\"total\":0}\n"); // access points: only the sender

	// A node whose sync daemon died: no answer, then gone from the list.
	ASSERT_TRUE(sb().signal(n3.syncd, SIGKILL));
	t0 = std::chrono::steady_clock::now();
	r = call(0, "request", message("0xc440", "\"target_id\":\"" + n3.id + "\"", "{}"));
	ASSERT_TRUE(r.ok()) << r;
	EXPECT_EQ(r.out, "{\"success\":0,\"total\":1,\"errmsg\":\"" + n3.id + ": no answer\"}\n");
	EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
	lv::wait_until(6s, [&] {
		return read(sb().tmp_path(devlist(0))).find(n3.id) == std::string::npos;
	});
	EXPECT_EQ(read(sb().tmp_path(devlist(0))).find(n3.id), std::string::npos);
}

TEST_F(Syncd, ALanBridgeMadeAgainIsBoundAgain)
{
	mesh_of({"FAP", "RE"});
	inet(1, "0");
	auto &re = m.nodes[1];
	// Deleting the link also drops its address and interface index. The new bridge has the same
	// name but is another device, so a socket bound to the old one hears nothing, and the port and
	// address have to be put back.
	ASSERT_TRUE(sb().ip({"link", "del", "br-lan"}, re.name)) << sb().last_error();
	ASSERT_TRUE(sb().bridge("br-lan", re.name)) << sb().last_error();
	ASSERT_TRUE(sb().attach("lan0", "br-lan", re.name)) << sb().last_error();
	ASSERT_TRUE(sb().address("br-lan", "192.0.2.2/24", re.name)) << sb().last_error();
	// Until the satellite's sync daemon listens on the new bridge its answers
	// are missing; then they come.
	const std::string ok = "{\"success\":1,\"total\":1,\"data\":{\"result\":{\"conn\":0,";
	auto until = std::chrono::steady_clock::now() + 10s;
	lv::RunResult r;
	// A request to a silent or forgotten node still succeeds as a call, so the text decides.
	// find() has to give 0, a match at the very start; no match gives npos and tries again.
	do {
		r = call(0, "request", message("0xc442", "\"target_id\":\"" + re.id + "\"", "{}"));
	} while (r.out.find(ok) != 0 && std::chrono::steady_clock::now() < until);
	EXPECT_EQ(r.out.find(ok), 0u) << r;
}

} // namespace
