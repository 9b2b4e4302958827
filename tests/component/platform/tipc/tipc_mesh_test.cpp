/* Our TIPC layer between real processes: each node is a network namespace with
 * its br-lan bridged onto one mesh bridge, running tipc_node. */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"

namespace
{

using namespace std::chrono_literals;

std::string node_id(int i)
{
	return std::string(38, 'a') + std::to_string(10 + i);
}

size_t count(const std::string &text, const std::string &needle)
{
	size_t n = 0;
	for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
		n++;
	return n;
}

class Mesh : public ::testing::Test
{
      protected:
	struct Node {
		std::string name;
		pid_t pid = -1;
	};

	lv::Sandbox sb;
	std::vector<Node> nodes;

	void SetUp() override
	{
		if (sb.unavailable())
			GTEST_SKIP() << "sandbox unavailable: " << sb.error();
		ASSERT_TRUE(sb.ok()) << sb.error();
		ASSERT_TRUE(sb.bridge("mesh")) << sb.last_error();
	}

	std::string out_path(int i) const
	{
		return sb.tmp_path(nodes[i].name + ".out").string();
	}

	std::string output(int i) const
	{
		std::ifstream in(out_path(i));
		std::stringstream ss;
		ss << in.rdbuf();
		return ss.str();
	}

	/* Node i (0-based) on the mesh, with its LAN bridge and address. */
	void add_node(int i)
	{
		std::string name = "n" + std::to_string(i + 1);
		std::string port = "p-" + name;
		nodes.resize(std::max(nodes.size(), static_cast<size_t>(i + 1)));
		nodes[i].name = name;
		ASSERT_TRUE(sb.add_peer(name)) << sb.last_error();
		ASSERT_TRUE(sb.veth("lan0", port, "", name)) << sb.last_error();
		ASSERT_TRUE(sb.bridge("br-lan", name)) << sb.last_error();
		ASSERT_TRUE(sb.attach("lan0", "br-lan", name)) << sb.last_error();
		ASSERT_TRUE(sb.link_up("lan0", name)) << sb.last_error();
		ASSERT_TRUE(sb.address("br-lan", "192.0.2." + std::to_string(i + 1) + "/24", name))
		        << sb.last_error();
		ASSERT_TRUE(sb.attach(port, "mesh")) << sb.last_error();
		ASSERT_TRUE(sb.link_up(port)) << sb.last_error();
		ASSERT_EQ(mkfifo(sb.tmp_path(name + ".cmd").c_str(), 0600), 0);
	}

	void start(int i, bool layer_on = true)
	{
		std::string fwident = lv::bin("fwident");
		std::string dir = fwident.substr(0, fwident.rfind('/'));
		std::vector<std::string> env = {"FWIDENT_DEV_ID=" + node_id(i),
		                                "LV_TIPC_DEVLIST=/tmp/mesh_dev_list",
		                                "PATH=" + dir + ":/usr/bin:/bin"};
		if (!layer_on)
			env.push_back("LV_TIPC_OFF=1");
		std::string name = nodes[i].name;
		nodes[i].pid = sb.spawn({LV_TIPC_NODE, "/tmp/" + name + ".cmd"},
		                        {.env = env, .netns = name, .stdout_file = out_path(i)});
		ASSERT_GT(nodes[i].pid, 0) << sb.last_error();
		ASSERT_TRUE(sb.wait_file_contains(out_path(i), "ready\n", 5s)) << output(i);
	}

	void kill_node(int i)
	{
		ASSERT_TRUE(sb.signal(nodes[i].pid, SIGKILL));
		ASSERT_TRUE(sb.wait_exit(nodes[i].pid, 5s));
	}

	/* Sends one line and waits until the node has carried it out; true when it
	 * succeeded. */
	bool cmd(int i, const std::string &line)
	{
		std::string ok = "ok " + line + "\n", failed = "failed " + line + "\n";
		size_t before = count(output(i), ok) + count(output(i), failed);
		int fd = open(sb.tmp_path(nodes[i].name + ".cmd").c_str(), O_WRONLY | O_NONBLOCK);
		EXPECT_GE(fd, 0);
		std::string text = line + "\n";
		EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
		close(fd);
		auto until = std::chrono::steady_clock::now() + 5s;
		while (count(output(i), ok) + count(output(i), failed) == before) {
			if (std::chrono::steady_clock::now() > until) {
				ADD_FAILURE() << nodes[i].name << " did not carry out " << line << ": "
				              << output(i);
				return false;
			}
			std::this_thread::sleep_for(20ms);
		}
		std::string text_now = output(i);
		size_t last_ok = text_now.rfind(ok), last_failed = text_now.rfind(failed);
		return last_ok != std::string::npos &&
		       (last_failed == std::string::npos || last_ok > last_failed);
	}

	bool wait_count(int i, const std::string &needle, size_t n, std::chrono::milliseconds timeout)
	{
		auto until = std::chrono::steady_clock::now() + timeout;
		while (count(output(i), needle) < n) {
			if (std::chrono::steady_clock::now() > until)
				return false;
			std::this_thread::sleep_for(20ms);
		}
		return true;
	}

	/* Repeats "check" until it prints `want` (a node's liveness takes a
	 * datagram to learn and the hold time to forget). */
	bool check_becomes(int i, const std::string &want, std::chrono::milliseconds timeout)
	{
		auto until = std::chrono::steady_clock::now() + timeout;
		for (;;) {
			size_t seen = count(output(i), want);
			cmd(i, "check");
			if (count(output(i), want) > seen)
				return true;
			if (std::chrono::steady_clock::now() > until)
				return false;
			std::this_thread::sleep_for(100ms);
		}
	}

	void write_devlist(const std::vector<std::pair<int, const char *>> &roles)
	{
		std::string json = "{";
		for (auto &[i, role] : roles) {
			if (json.size() > 1)
				json += ",";
			json += "\"" + node_id(i) + "\":{\"role\":\"" + role + "\",\"ip\":\"192.0.2." +
			        std::to_string(i + 1) + "\"}";
		}
		ASSERT_TRUE(sb.write_file(sb.tmp_path("mesh_dev_list"), json + "}"));
	}
};

TEST_F(Mesh, TwoNodesAddDeleteAndAKilledPublisher)
{
	add_node(0);
	add_node(1);
	start(0);
	start(1);
	cmd(1, "watch 6777");
	ASSERT_TRUE(wait_count(1, "cb 6777 1\n", 1, 5s)) << output(1); // first: the current state

	cmd(0, "add 6777");
	ASSERT_TRUE(wait_count(1, "cb 6777 2\n", 1, 5s)) << output(1);
	cmd(0, "del 6777");
	ASSERT_TRUE(wait_count(1, "cb 6777 1\n", 2, 5s)) << output(1);
	cmd(0, "add 6777");
	ASSERT_TRUE(wait_count(1, "cb 6777 2\n", 2, 5s)) << output(1);

	// A publisher that vanishes without a word reads as absent after the hold time.
	auto t0 = std::chrono::steady_clock::now();
	kill_node(0);
	ASSERT_TRUE(wait_count(1, "cb 6777 1\n", 3, 6s)) << output(1);
	EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
	EXPECT_EQ(count(output(1), "cb "), 5u) << output(1);
}

TEST_F(Mesh, StopSilencesADetectorAndARestartReportsTheCurrentState)
{
	add_node(0);
	add_node(1);
	start(0);
	start(1);
	cmd(1, "watch 6777");
	cmd(1, "watch 6778");
	cmd(0, "add 6777");
	ASSERT_TRUE(wait_count(1, "cb 6777 2\n", 1, 5s)) << output(1);

	cmd(1, "unwatch 6777");
	cmd(0, "del 6777");
	cmd(0, "add 6778"); // the same datagrams carry both changes, in order
	ASSERT_TRUE(wait_count(1, "cb 6778 2\n", 1, 5s)) << output(1);
	EXPECT_EQ(count(output(1), "cb 6777 "), 2u) << output(1);

	cmd(1, "watch 6777");
	ASSERT_TRUE(wait_count(1, "cb 6777 1\n", 2, 5s)) << output(1);
	// A service published on the node itself is seen there too.
	cmd(1, "add 6777");
	ASSERT_TRUE(wait_count(1, "cb 6777 2\n", 2, 5s)) << output(1);
}

TEST_F(Mesh, ThreeNodesOneWithTheLayerOff)
{
	for (int i = 0; i < 3; i++)
		add_node(i);
	write_devlist({{0, "FAP"}, {1, "RE"}, {2, "RE"}});
	start(0);
	start(1);
	start(2, false);
	cmd(1, "watch 6777");
	cmd(2, "watch 6777");
	cmd(0, "add 6777");
	ASSERT_TRUE(wait_count(1, "cb 6777 2\n", 1, 5s)) << output(1);
	EXPECT_FALSE(cmd(2, "add 6777")) << output(2);

	EXPECT_TRUE(check_becomes(0, "check all=0 fap=1\n", 5s)) << output(0);
	EXPECT_TRUE(check_becomes(1, "check all=0 fap=1\n", 5s)) << output(1);
	EXPECT_TRUE(check_becomes(2, "check all=0 fap=0\n", 5s)) << output(2);
	EXPECT_EQ(count(output(2), "cb "), 1u) << output(2); // absent, and nothing heard since

	// The same node with the layer on: it is heard from, and hears the service.
	cmd(2, "quit");
	ASSERT_TRUE(sb.wait_exit(nodes[2].pid, 5s));
	start(2);
	cmd(2, "watch 6777");
	ASSERT_TRUE(wait_count(2, "cb 6777 2\n", 1, 5s)) << output(2);
	EXPECT_TRUE(check_becomes(0, "check all=1 fap=1\n", 5s)) << output(0);

	// The main AP vanishes: both satellites read the service as absent, and
	// the main AP as without TIPC.
	kill_node(0);
	EXPECT_TRUE(wait_count(1, "cb 6777 1\n", 1, 6s)) << output(1);
	EXPECT_TRUE(wait_count(2, "cb 6777 1\n", 2, 6s)) << output(2);
	EXPECT_TRUE(check_becomes(1, "check all=1 fap=0\n", 5s)) << output(1);
}

} // namespace
