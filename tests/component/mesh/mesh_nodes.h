#pragma once

/* A small mesh in one sandbox for the messengers: each node is a network
 * namespace whose br-lan is bridged onto the mesh bridge, with its own bus
 * daemon (socket /var/run/NAME.sock), its own device identity and device
 * list, and msgr_node driving a TIPC messenger (optionally with our TIPC
 * layer switched off, and the sync daemon stand-in beside it). Shared by the
 * two-node test and the latency benchmark. */

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"

namespace mesh_nodes
{

using namespace std::chrono_literals;

struct node {
	std::string name;
	std::string id; /* 40 characters, as "fwident DEV_ID" prints it */
	std::string role;
	bool tipc = true;
	bool listed = true; /* in the device lists: a node of the mesh */
	pid_t bus = -1;
	pid_t msgr = -1;
	pid_t syncd = -1;
};

class mesh
{
      public:
	lv::Sandbox sb;
	std::vector<node> nodes;

	bool usable() const
	{
		return sb.ok();
	}

	/* Node i on the mesh bridge, 192.0.2.(i+1) on its br-lan; the device
	 * lists are written again with it when it is `listed`. */
	bool add(const std::string &role, bool tipc, bool listed = true)
	{
		if (nodes.empty() && !sb.bridge("mesh"))
			return false;
		size_t i = nodes.size();
		node n;
		n.name = "n" + std::to_string(i + 1);
		n.id = std::string(38, 'a') + std::to_string(10 + i);
		n.role = role;
		n.tipc = tipc;
		n.listed = listed;
		std::string port = "p-" + n.name;
		if (!sb.add_peer(n.name) || !sb.veth("lan0", port, "", n.name) ||
		    !sb.bridge("br-lan", n.name) || !sb.attach("lan0", "br-lan", n.name) ||
		    !sb.link_up("lan0", n.name) ||
		    !sb.address("br-lan", "192.0.2." + std::to_string(i + 1) + "/24", n.name) ||
		    !sb.attach(port, "mesh") || !sb.link_up(port))
			return false;
		if (mkfifo(sb.tmp_path(n.name + ".cmd").c_str(), 0600) != 0)
			return false;
		nodes.push_back(n);
		return write_devlist();
	}

	/* The device list every node reads, of the listed nodes (the sync daemon
	 * keeps it when it runs). */
	bool write_devlist()
	{
		std::string json = "{";
		for (size_t i = 0; i < nodes.size(); i++) {
			if (!nodes[i].listed)
				continue;
			json += (json.size() > 1 ? "," : "") + std::string("\"") + nodes[i].id +
			        "\":{\"mac\":\"02:00:00:00:00:0" + std::to_string(i + 1) +
			        "\",\"ip\":\"192.0.2." + std::to_string(i + 1) + "\",\"role\":\"" +
			        nodes[i].role + "\",\"device_model\":\"lab\"}";
		}
		json += "}";
		for (const auto &n : nodes)
			if (!sb.write_file(sb.tmp_path(n.name + "_dev_list"), json))
				return false;
		return true;
	}

	std::vector<std::string> env(const node &n) const
	{
		std::string fwident = lv::bin("fwident");
		std::vector<std::string> e = {
		        "FWIDENT_DEV_ID=" + n.id, "LV_TIPC_DEVLIST=/tmp/" + n.name + "_dev_list",
		        "LV_TIPC_WORK_MODE=/tmp/" + n.name + "_work_mode",
		        "PATH=" + fwident.substr(0, fwident.rfind('/')) + ":/usr/bin:/bin"};
		if (!n.tipc)
			e.push_back("LV_TIPC_OFF=1");
		return e;
	}

	std::string events_path(size_t i) const
	{
		return sb.tmp_path(nodes[i].name + ".events").string();
	}
	std::string events(size_t i) const
	{
		std::ifstream in(events_path(i));
		std::stringstream ss;
		ss << in.rdbuf();
		return ss.str();
	}

	/* Bus daemon and msgr_node of node i, and with_syncd the sync daemon
	 * stand-in beside them (which then keeps the node's device list). */
	bool start(size_t i, const std::string &msgr_node, bool with_syncd = false)
	{
		node &n = nodes[i];
		std::string sock = "/var/run/" + n.name + ".sock";
		std::vector<std::string> syncd_argv;
		if (with_syncd)
			syncd_argv = {lv::bin("syncd"),
			              "-s",
			              sock,
			              "-r",
			              n.role,
			              "-f",
			              "/tmp/" + n.name + "_dev_list"};
		n.bus = sb.spawn({lv::bin("ubusd"), "-s", sock}, {.netns = n.name});
		if (n.bus < 0 || !sb.wait_path(sb.run_path(n.name + ".sock"), 5s))
			return false;
		lv::SpawnOptions opt{.env = env(n),
		                     .netns = n.name,
		                     .stdout_file = sb.tmp_path(n.name + ".log").string()};
		opt.stderr_file = opt.stdout_file;
		if (!syncd_argv.empty()) {
			n.syncd = sb.spawn(syncd_argv, opt);
			if (n.syncd < 0)
				return false;
		}
		n.msgr = sb.spawn(
		        {msgr_node, sock, "/tmp/" + n.name + ".cmd", "/tmp/" + n.name + ".events"},
		        opt);
		return n.msgr > 0 && sb.wait_file_contains(events_path(i), "ready\n", 5s);
	}

	/* Sends one line to node i; true once it reported "ok LINE". */
	bool cmd(size_t i, const std::string &line)
	{
		std::string ok = "ok " + line + "\n";
		size_t before = count(events(i), ok);
		int fd = open(sb.tmp_path(nodes[i].name + ".cmd").c_str(), O_WRONLY | O_NONBLOCK);
		if (fd < 0)
			return false;
		std::string text = line + "\n";
		bool written =
		        write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
		close(fd);
		if (!written)
			return false;
		auto until = std::chrono::steady_clock::now() + 5s;
		while (count(events(i), ok) <= before) {
			if (std::chrono::steady_clock::now() > until)
				return false;
			usleep(1000);
		}
		return true;
	}

	/* Waits until node i's events hold needle n times (from the start). */
	bool wait_event(size_t i, const std::string &needle, size_t n = 1,
	                std::chrono::milliseconds limit = 5s)
	{
		auto until = std::chrono::steady_clock::now() + limit;
		while (count(events(i), needle) < n) {
			if (std::chrono::steady_clock::now() > until)
				return false;
			usleep(1000);
		}
		return true;
	}

	/* Waits until every node's sync daemon lists every node in its device list. */
	bool listed(std::chrono::milliseconds limit = 10s)
	{
		for (const auto &holder : nodes)
			for (const auto &n : nodes)
				if (!sb.wait_file_contains(sb.tmp_path(holder.name + "_dev_list"),
				                           n.id, limit))
					return false;
		return true;
	}

	/* Waits until the TIPC detectors of node i see exactly the service of
	 * this state: a flip is complete only once the other one is withdrawn
	 * too, and a detector reports changes only, so a flip back before that
	 * could go unseen. */
	bool settled(size_t i, bool up)
	{
		std::string want = up ? "states 2 1\n" : "states 1 2\n";
		auto until = std::chrono::steady_clock::now() + 5s;
		for (;;) {
			size_t before = count(events(i), want);
			if (!cmd(i, "states"))
				return false;
			if (count(events(i), want) > before)
				return true;
			if (std::chrono::steady_clock::now() > until)
				return false;
			usleep(200);
		}
	}

	static size_t count(const std::string &text, const std::string &needle)
	{
		size_t n = 0;
		for (size_t at = text.find(needle); at != std::string::npos;
		     at = text.find(needle, at + 1))
			n++;
		return n;
	}
};

} // namespace mesh_nodes
