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

#include "component/mesh/mesh_nodes.h"

namespace
{

using namespace std::chrono_literals;
using mesh_nodes::mesh;

class Mesh : public ::testing::Test
{
      protected:
	mesh m;
	lv::Sandbox &sb = m.sb;
	std::vector<mesh_nodes::node> &nodes = m.nodes;
	std::vector<pid_t> pids;

	static size_t count(const std::string &text, const std::string &needle)
	{
		return mesh::count(text, needle);
	}

	void SetUp() override
	{
		if (sb.unavailable())
			GTEST_SKIP() << "sandbox unavailable: " << sb.error();
		ASSERT_TRUE(m.usable()) << sb.error();
	}

	std::string out_path(size_t i) const
	{
		return sb.tmp_path(nodes[i].name + ".out").string();
	}

	std::string output(size_t i) const
	{
		std::ifstream in(out_path(i));
		std::stringstream ss;
		ss << in.rdbuf();
		return ss.str();
	}

	/* The next node on the mesh (192.0.2.N on its br-lan); one not `listed`
	 * is a host on the LAN that the device lists do not name. */
	void add_node(const std::string &role = "RE", bool listed = true)
	{
		ASSERT_TRUE(m.add(role, true, listed)) << sb.last_error();
		pids.push_back(-1);
	}

	void start(size_t i, bool layer_on = true)
	{
		nodes[i].tipc = layer_on;
		std::string name = nodes[i].name;
		pids[i] = sb.spawn(
		        {LV_TIPC_NODE, "/tmp/" + name + ".cmd"},
		        {.env = m.env(nodes[i]), .netns = name, .stdout_file = out_path(i)});
		ASSERT_GT(pids[i], 0) << sb.last_error();
		ASSERT_TRUE(sb.wait_file_contains(out_path(i), "ready\n", 5s)) << output(i);
	}

	void kill_node(size_t i)
	{
		ASSERT_TRUE(sb.signal(pids[i], SIGKILL));
		ASSERT_TRUE(sb.wait_exit(pids[i], 5s));
	}

	/* Sends one line and waits until the node has carried it out; true when it
	 * succeeded. */
	bool cmd(size_t i, const std::string &line)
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
				ADD_FAILURE() << nodes[i].name << " did not carry out " << line
				              << ": " << output(i);
				return false;
			}
			std::this_thread::sleep_for(20ms);
		}
		std::string text_now = output(i);
		size_t last_ok = text_now.rfind(ok), last_failed = text_now.rfind(failed);
		return last_ok != std::string::npos &&
		       (last_failed == std::string::npos || last_ok > last_failed);
	}

	bool wait_count(size_t i, const std::string &needle, size_t n,
	                std::chrono::milliseconds timeout)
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
	bool check_becomes(size_t i, const std::string &want, std::chrono::milliseconds timeout)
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
};

TEST_F(Mesh, TwoNodesAddDeleteAndAKilledPublisher)
{
	add_node("FAP");
	add_node("RE");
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
	add_node("FAP");
	add_node("RE");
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
	add_node("FAP");
	add_node("RE");
	add_node("RE");
	ASSERT_TRUE(m.write_devlist());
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
	ASSERT_TRUE(sb.wait_exit(pids[2], 5s));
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

TEST_F(Mesh, ALanBridgeMadeAgainIsBoundAgain)
{
	add_node("FAP");
	add_node("RE");
	start(0);
	start(1);
	cmd(1, "watch 6778");
	cmd(0, "add 6777"); // the main AP's layer is at work on the first bridge
	ASSERT_TRUE(wait_count(1, "cb 6778 1\n", 1, 5s)) << output(1);

	ASSERT_TRUE(sb.ip({"link", "del", "br-lan"}, "n1")) << sb.last_error();
	ASSERT_TRUE(sb.bridge("br-lan", "n1")) << sb.last_error();
	ASSERT_TRUE(sb.attach("lan0", "br-lan", "n1")) << sb.last_error();
	ASSERT_TRUE(sb.address("br-lan", "192.0.2.1/24", "n1")) << sb.last_error();
	cmd(0, "add 6778");
	EXPECT_TRUE(wait_count(1, "cb 6778 2\n", 1, 8s)) << output(1);
}

TEST_F(Mesh, AHostOutsideTheDeviceListIsNotListenedTo)
{
	add_node("FAP");
	add_node("RE");
	add_node("RE", false);
	nodes[2].id = nodes[0].id; // it even claims to be the main AP
	start(0);
	start(1);
	start(2);
	cmd(1, "watch 6777");
	cmd(1, "watch 6778");
	ASSERT_TRUE(wait_count(1, "cb 6777 1\n", 1, 5s)) << output(1);

	// Its announcements went out before the main AP's, which are heard.
	ASSERT_TRUE(cmd(2, "add 6777"));
	cmd(0, "add 6778");
	ASSERT_TRUE(wait_count(1, "cb 6778 2\n", 1, 5s)) << output(1);
	EXPECT_EQ(count(output(1), "cb 6777 "), 1u) << output(1);

	// Listed, the same host is heard: its datagrams did arrive all along.
	nodes[2].listed = true;
	ASSERT_TRUE(m.write_devlist());
	EXPECT_TRUE(wait_count(1, "cb 6777 2\n", 1, 5s)) << output(1);
}

TEST_F(Mesh, TheMainApIsHeardBeforeTheListNamesIt)
{
	add_node("FAP", false);
	add_node("RE");
	// the satellite is linked to the main AP: its MAC, as the mesh programs write it
	auto link = sb.run({"ip", "-o", "link", "show", "br-lan"}, 5s, {.netns = nodes[0].name});
	ASSERT_TRUE(link.ok()) << link;
	size_t at = link.out.find("link/ether ");
	ASSERT_NE(at, std::string::npos) << link.out;
	std::string mac = link.out.substr(at + 11, 17);
	for (char &c : mac)
		c = c == ':' ? '-' : static_cast<char>(toupper(static_cast<unsigned char>(c)));
	ASSERT_TRUE(sb.write_file(sb.tmp_path(nodes[1].name + "_work_mode"),
	                          R"({"work_mode":"RE","link2ap":1,"cap_mac":")" + mac + "\"}"));
	start(0);
	start(1);
	cmd(1, "watch 6777");
	cmd(0, "add 6777");
	// its address comes from the satellite's ARP table, once the entry is learnt
	auto ping =
	        sb.run({"ping", "-c", "1", "-W", "2", "192.0.2.1"}, 5s, {.netns = nodes[1].name});
	ASSERT_TRUE(ping.ok()) << ping;
	EXPECT_TRUE(wait_count(1, "cb 6777 2\n", 1, 5s)) << output(1);
}

} // namespace
