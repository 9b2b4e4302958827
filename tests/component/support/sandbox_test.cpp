#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string slurp(const std::filesystem::path &p)
{
	std::ifstream in(p);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const std::filesystem::path &p, const std::string &text)
{
	std::ofstream(p) << text;
}

std::string say()
{
	return lv::bin("lv-sandbox-say");
}

// Inodes of the namespaces of every process on the host.
std::set<ino_t> host_namespaces(const char *kind)
{
	std::set<ino_t> out;
	DIR *d = opendir("/proc");
	while (dirent *e = d ? readdir(d) : nullptr) {
		struct stat st;
		std::string p = std::string("/proc/") + e->d_name + "/ns/" + kind;
		if (e->d_name[0] >= '1' && e->d_name[0] <= '9' && stat(p.c_str(), &st) == 0)
			out.insert(st.st_ino);
	}
	if (d)
		closedir(d);
	return out;
}

ino_t ns_inode(pid_t pid, const char *kind)
{
	struct stat st;
	std::string p = "/proc/" + std::to_string(pid) + "/ns/" + kind;
	return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The cookie of a process's network namespace, read from a socket made in it
// by a thread of ours (setns moves only that thread); 0 when it cannot be read.
// Unlike the inode number, which the next namespace made may take again, a
// cookie is never given twice while the system runs.
uint64_t netns_cookie(pid_t pid)
{
	uint64_t cookie = 0;
	const int ns =
	        open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
	if (ns < 0)
		return 0;
	std::thread([&] {
		if (setns(ns, CLONE_NEWNET) != 0)
			return;
		const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		socklen_t len = sizeof cookie;
		if (sock >= 0 && getsockopt(sock, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) != 0)
			cookie = 0;
		if (sock >= 0)
			close(sock);
	}).join();
	close(ns);
	return cookie;
}

// Whether a network namespace is still there: a process is in one with its
// inode number and, when the cookie is known, its cookie (other tests running
// beside this one make namespaces that reuse the number).
bool netns_alive(ino_t inode, uint64_t cookie)
{
	bool alive = false;
	DIR *d = opendir("/proc");
	while (dirent *e = !alive && d ? readdir(d) : nullptr) {
		if (e->d_name[0] < '1' || e->d_name[0] > '9')
			continue;
		const pid_t pid = std::atoi(e->d_name);
		alive = ns_inode(pid, "net") == inode &&
		        (cookie == 0 || netns_cookie(pid) == cookie);
	}
	if (d)
		closedir(d);
	return alive;
}

// A process in the network namespace with this inode, 0 for none.
pid_t process_in_netns(ino_t inode)
{
	pid_t found = 0;
	DIR *d = opendir("/proc");
	while (dirent *e = !found && d ? readdir(d) : nullptr) {
		const pid_t pid = std::atoi(e->d_name);
		if (pid > 0 && ns_inode(pid, "net") == inode)
			found = pid;
	}
	if (d)
		closedir(d);
	return found;
}

TEST(Sandbox, DirectoriesAreSharedWithTheHost)
{
	lv::Sandbox sb;
	LV_REQUIRE_SANDBOX(sb);
	struct Case {
		const char *inside;
		std::filesystem::path host;
	} cases[] = {{"/tmp/is_online", sb.tmp_path("is_online")},
	             {"/var/run/ubus.sock.txt", sb.run_path("ubus.sock.txt")},
	             {"/etc/config/wireless", sb.config_path("wireless")}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.inside);
		ASSERT_TRUE(sb.write_file(c.host, "from host\n"));
		auto r = sb.run({"sh", "-c",
		                 std::string("cat ") + c.inside + "; echo inside >>" + c.inside});
		ASSERT_TRUE(r.ok()) << r;
		EXPECT_EQ(r.out, "from host\n");
		EXPECT_EQ(slurp(c.host), "from host\ninside\n");
	}
	// The rest of /etc stays visible; nothing appears on the host's own paths.
	auto r = sb.run({"test", "-s", "/etc/passwd"});
	EXPECT_TRUE(r.ok()) << r;
	EXPECT_FALSE(std::filesystem::exists("/etc/config/wireless"));
	// Written either way, the file holds exactly the content and nothing is left over.
	for (bool atomic : {true, false}) {
		ASSERT_TRUE(sb.write_file(sb.tmp_path("work_mode"), atomic ? "1" : "22", atomic));
		EXPECT_EQ(slurp(sb.tmp_path("work_mode")), atomic ? "1" : "22");
	}
	ASSERT_TRUE(sb.write_file(sb.tmp_path("work_mode"), ""));
	EXPECT_EQ(slurp(sb.tmp_path("work_mode")), "");
	// (regular files only: a build tree under the host's /tmp has its mount point here)
	EXPECT_EQ(std::count_if(std::filesystem::directory_iterator(sb.tmp_path()), {},
	                        [](const auto &e) { return !e.is_directory(); }),
	          2);
	EXPECT_FALSE(sb.write_file(sb.tmp_path("no/such/dir"), "x"));
}

TEST(Sandbox, ConsoleIsALineBufferedTerminal)
{
	lv::Sandbox sb;
	LV_REQUIRE_SANDBOX(sb);
	// The writer never flushes and never exits: the line shows only if stdio sees a tty.
	pid_t pid = sb.spawn({say(), "console", "hello console"});
	ASSERT_GT(pid, 0) << sb.last_error();
	EXPECT_TRUE(sb.wait_console("hello console\n", 5s)) << sb.console();
	EXPECT_TRUE(sb.running(pid));
	size_t mark = sb.console_size();
	auto r = sb.run(
	        {"sh", "-c", "test -t 1 </dev/console >/dev/console && echo second >/dev/console"});
	EXPECT_TRUE(r.ok()) << r;
	EXPECT_TRUE(sb.wait_console("second", 5s, mark));
	EXPECT_FALSE(sb.wait_console("hello", 50ms, mark)); // offsets skip older lines
	EXPECT_EQ(sb.console().find('\r'), std::string::npos) << "raw: no CR added";
}

TEST(Sandbox, SyslogArrivesOneLinePerMessage)
{
	lv::Sandbox sb;
	LV_REQUIRE_SANDBOX(sb);
	for (const char *text : {"first message", "second: with % and \"quotes\""}) {
		SCOPED_TRACE(text);
		auto r = sb.run({say(), "syslog", text});
		ASSERT_TRUE(r.ok()) << r;
	}
	ASSERT_TRUE(sb.wait_syslog("second: with % and \"quotes\"\n", 5s)) << sb.syslog();
	std::string log = sb.syslog();
	// <28> = daemon facility, warning; one line each, in order.
	EXPECT_EQ(log.rfind("<28>", 0), 0u) << log;
	EXPECT_NE(log.find("lv-say["), std::string::npos) << log;
	EXPECT_LT(log.find("first message\n"), log.find("second"));
	EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST(Sandbox, ProcessesStartSignalAndExit)
{
	lv::Sandbox sb;
	LV_REQUIRE_SANDBOX(sb);
	lv::SpawnOptions opt;
	opt.env = {"LV_GREETING=hi there"};
	opt.stdout_file = sb.root() / "out.txt";
	opt.stderr_file = sb.root() / "err.txt";
	pid_t pid = sb.spawn({"sh", "-c", "echo \"$LV_GREETING\"; echo oops >&2; exit 7"}, opt);
	ASSERT_GT(pid, 0) << sb.last_error();
	auto st = sb.wait_exit(pid, 5s);
	ASSERT_TRUE(st.has_value());
	EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 7) << *st;
	EXPECT_EQ(sb.wait_exit(pid, 0ms), st) << "status stays available";
	EXPECT_EQ(slurp(sb.root() / "out.txt"), "hi there\n");
	EXPECT_EQ(slurp(sb.root() / "err.txt"), "oops\n");

	auto r = sb.run({"/usr/bin/env"}, 5s, {.env = {"ONLY=1"}, .clear_env = true});
	EXPECT_EQ(r.out, "ONLY=1\n") << r;

	// A failed exec is a spawn error, not an exit status.
	EXPECT_EQ(sb.spawn({"/nonexistent/prog"}), -1);
	EXPECT_NE(sb.last_error().find("No such file"), std::string::npos) << sb.last_error();

	pid = sb.spawn({"sleep", "30"});
	ASSERT_GT(pid, 0) << sb.last_error();
	auto t0 = Clock::now();
	EXPECT_FALSE(sb.wait_exit(pid, 200ms).has_value());
	EXPECT_LT(Clock::now() - t0, 1s);
	EXPECT_TRUE(sb.running(pid));
	EXPECT_TRUE(sb.signal(pid, SIGUSR1));
	st = sb.wait_exit(pid, 5s);
	ASSERT_TRUE(st.has_value());
	EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGUSR1);
	EXPECT_FALSE(sb.signal(1, SIGKILL)) << "the keeper is off limits";

	// run() kills what overstays its bound.
	t0 = Clock::now();
	r = sb.run({"sh", "-c", "echo started; exec sleep 30"}, 300ms);
	EXPECT_TRUE(r.timed_out);
	EXPECT_EQ(r.out, "started\n");
	EXPECT_LT(Clock::now() - t0, 3s);
}

// An SDK's bus tools find their shared libraries through LD_LIBRARY_PATH: it
// reaches every process, in the sandbox's namespace and in a peer's, also
// beside variables a spawn adds.
TEST(Sandbox, TheLibraryPathReachesEveryProcess)
{
	struct Restore {
		std::optional<std::string> old;
		~Restore()
		{
			old ? setenv("LD_LIBRARY_PATH", old->c_str(), 1)
			    : unsetenv("LD_LIBRARY_PATH");
		}
	} restore;
	if (const char *v = std::getenv("LD_LIBRARY_PATH"))
		restore.old = v;
	setenv("LD_LIBRARY_PATH", "/opt/sdk staging/usr/lib", 1);

	lv::Sandbox sb;
	LV_REQUIRE_SANDBOX(sb);
	ASSERT_TRUE(sb.add_peer("peer")) << sb.last_error();
	for (const char *netns : {"", "peer"}) {
		auto r = sb.run({"sh", "-c", "echo \"$LD_LIBRARY_PATH\""}, 5s,
		                {.env = {"LV_EXTRA=1"}, .netns = netns});
		EXPECT_EQ(r.out, "/opt/sdk staging/usr/lib\n") << netns << ": " << r;
	}
}

TEST(Sandbox, BoundedWaitsTimeOut)
{
	lv::Sandbox sb;
	LV_REQUIRE_SANDBOX(sb);
	spit(sb.tmp_path("is_online"), "0\n");
	struct Case {
		const char *what;
		std::function<bool()> wait;
	} cases[] = {
	        {"file", [&] { return sb.wait_file(sb.tmp_path("is_online"), "1\n", 150ms); }},
	        {"missing file", [&] { return sb.wait_file(sb.tmp_path("nope"), "", 150ms); }},
	        {"file substring",
	         [&] { return sb.wait_file_contains(sb.tmp_path("is_online"), "1", 150ms); }},
	        {"console", [&] { return sb.wait_console("never", 150ms); }},
	        {"syslog", [&] { return sb.wait_syslog("never", 150ms); }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto t0 = Clock::now();
		EXPECT_FALSE(c.wait());
		auto took = Clock::now() - t0;
		EXPECT_GE(took, 150ms);
		EXPECT_LT(took, 1s);
	}
	// And succeed as soon as the content shows, written from inside.
	pid_t pid = sb.spawn(
	        {"sh", "-c",
	         "sleep 0.2; printf 1 >/tmp/is_online.new; mv /tmp/is_online.new /tmp/is_online"});
	ASSERT_GT(pid, 0);
	EXPECT_TRUE(sb.wait_file(sb.tmp_path("is_online"), "1", 5s));
}

TEST(Sandbox, NetworkObjectsAreRealKernelTables)
{
	lv::Sandbox sb;
	LV_REQUIRE_SANDBOX(sb);
	ASSERT_TRUE(sb.add_peer("fap"));
	ASSERT_TRUE(sb.veth("wifi0", "veth-ap", "fap"));
	ASSERT_TRUE(sb.veth("eth0", "eth0-b"));
	ASSERT_TRUE(sb.add_peer("inet"));
	ASSERT_TRUE(sb.veth("sat-up", "ap-down", "", "fap")); // created in a peer, one end here
	ASSERT_TRUE(sb.veth("isp0", "isp1", "inet", "fap"));  // between two peers
	ASSERT_TRUE(sb.bridge("br-lan"));
	ASSERT_TRUE(sb.attach("wifi0", "br-lan"));
	ASSERT_TRUE(sb.link_up("wifi0"));
	ASSERT_TRUE(sb.set_mac("br-lan", "02:00:00:00:00:01"));
	ASSERT_TRUE(sb.address("br-lan", "192.0.2.2/24"));
	ASSERT_TRUE(sb.address("veth-ap", "192.0.2.1/24", "fap"));
	ASSERT_TRUE(sb.address("eth0", "198.51.100.2/24"));
	ASSERT_TRUE(sb.route("default", "192.0.2.1"));
	ASSERT_TRUE(sb.route("203.0.113.0/24", "", "eth0"));
	ASSERT_TRUE(sb.arp("eth0", "198.51.100.7", "02:00:00:00:00:07"));
	ASSERT_TRUE(sb.arp("eth0", "198.51.100.8", ""));
	EXPECT_FALSE(sb.link_up("nosuchdev"));
	EXPECT_NE(sb.last_error().find("nosuchdev"), std::string::npos) << sb.last_error();

	// The peer answers across the bridge, and runs processes of its own.
	auto ping = sb.run({"ping", "-c", "1", "-W", "5", "192.0.2.1"}, 10s);
	ASSERT_TRUE(ping.ok()) << ping;
	auto peer = sb.run({"cat", "/proc/net/dev"}, 5s, {.netns = "fap"});
	EXPECT_NE(peer.out.find("veth-ap"), std::string::npos) << peer;
	EXPECT_EQ(peer.out.find("br-lan"), std::string::npos) << peer;
	struct Where {
		const char *netns, *present, *absent;
	} where[] = {{"", "ap-down:", "sat-up:"},
	             {"fap", "sat-up:", "ap-down:"},
	             {"fap", "isp0:", "isp1:"},
	             {"inet", "isp1:", "isp0:"}};
	for (const auto &w : where) {
		auto dev = sb.run({"cat", "/proc/net/dev"}, 5s, {.netns = w.netns});
		EXPECT_NE(dev.out.find(w.present), std::string::npos) << w.netns << dev;
		EXPECT_EQ(dev.out.find(w.absent), std::string::npos) << w.netns << dev;
	}

	auto r = sb.run({"sh", "-c",
	                 "cat /proc/net/arp; echo ==; cat /proc/net/route; echo ==; "
	                 "ls /sys/class/net/br-lan/brif; cat /sys/class/net/br-lan/address"});
	ASSERT_TRUE(r.ok()) << r;
	struct Line {
		const char *what, *text;
	} lines[] = {
	        {"complete ARP", "198.51.100.7     0x1         0x6         02:00:00:00:00:07"},
	        {"incomplete ARP", "198.51.100.8     0x1         0x0         00:00:00:00:00:00"},
	        {"ARP learnt by ping", "192.0.2.1        0x1         0x2"},
	        {"default route", "br-lan\t00000000\t010200C0\t0003"},
	        {"device route", "eth0\t007100CB\t00000000\t0001"},
	        {"bridge port", "==\nwifi0\n"},
	        {"bridge MAC", "02:00:00:00:00:01\n"},
	};
	for (const auto &l : lines)
		EXPECT_NE(r.out.find(l.text), std::string::npos) << l.what << "\n" << r.out;
}

// What a sandbox made on the host, to look for after it is gone.
struct Traces {
	char root[512];
	pid_t keeper;
	ino_t pidns, netns, peerns;
	uint64_t net_cookie, peer_cookie;
};

// Plain checks: this also runs in a forked child that cannot report to GoogleTest.
bool populate(lv::Sandbox &sb, Traces &t)
{
	std::snprintf(t.root, sizeof t.root, "%s", sb.root().c_str());
	t.keeper = sb.keeper_pid();
	t.pidns = ns_inode(t.keeper, "pid");
	t.netns = ns_inode(t.keeper, "net");
	if (!sb.add_peer("peer") || !sb.veth("lvleak0", "lvleak1", "peer") ||
	    sb.spawn({"sleep", "60"}, {.netns = "peer"}) <= 0 ||
	    sb.spawn({"sh", "-c", "sleep 60 & sleep 60 & wait"}) <= 0)
		return false;
	auto r = sb.run({"stat", "-L", "-c", "%i", "/var/run/netns/peer"});
	t.peerns = r.ok() ? std::stoul(r.out) : 0;
	t.net_cookie = netns_cookie(t.keeper);
	const pid_t in_peer = t.peerns ? process_in_netns(t.peerns) : 0;
	t.peer_cookie = in_peer ? netns_cookie(in_peer) : 0;
	return t.peerns != 0 && in_peer != 0 && t.net_cookie != 0 && t.peer_cookie != 0;
}

TEST(Sandbox, LeavesNothingBehind)
{
	{
		lv::Sandbox probe;
		LV_REQUIRE_SANDBOX(probe);
	}
	for (bool harness_killed : {false, true}) {
		SCOPED_TRACE(harness_killed ? "harness killed" : "destroyed");
		Traces t{};
		if (!harness_killed) {
			lv::Sandbox sb;
			ASSERT_TRUE(sb.ok()) << sb.error();
			ASSERT_TRUE(populate(sb, t));
		} else {
			// A test that crashes or hits its timeout never runs a destructor.
			int fds[2];
			ASSERT_EQ(pipe(fds), 0);
			pid_t child = fork();
			ASSERT_GE(child, 0);
			if (child == 0) {
				lv::Sandbox sb;
				Traces ct{};
				if (!sb.ok() || !populate(sb, ct))
					ct.keeper = -1;
				(void)!write(fds[1], &ct, sizeof ct);
				pause();
			}
			close(fds[1]);
			ASSERT_EQ(read(fds[0], &t, sizeof t), static_cast<ssize_t>(sizeof t));
			close(fds[0]);
			kill(child, SIGKILL);
			waitpid(child, nullptr, 0);
			ASSERT_GT(t.keeper, 0);
		}
		// The keeper and the kernel finish their work shortly after.
		auto gone = [&] {
			return !std::filesystem::exists(t.root) && kill(t.keeper, 0) == -1 &&
			       !host_namespaces("pid").count(t.pidns) &&
			       !netns_alive(t.netns, t.net_cookie) &&
			       !netns_alive(t.peerns, t.peer_cookie);
		};
		auto deadline = Clock::now() + 5s;
		while (!gone() && Clock::now() < deadline)
			std::this_thread::sleep_for(10ms);
		EXPECT_FALSE(std::filesystem::exists(t.root));
		EXPECT_EQ(kill(t.keeper, 0), -1);
		EXPECT_FALSE(host_namespaces("pid").count(t.pidns)) << "a process survived";
		EXPECT_FALSE(netns_alive(t.netns, t.net_cookie));
		EXPECT_FALSE(netns_alive(t.peerns, t.peer_cookie));
		EXPECT_EQ(slurp("/proc/net/dev").find("lvleak"), std::string::npos);
		EXPECT_EQ(slurp("/proc/self/mountinfo").find(t.root), std::string::npos);
	}
}

TEST(Sandbox, KeptDirectoryAndKeeperDeath)
{
	lv::SandboxOptions opt;
	opt.name = "kept";
	opt.keep = true;
	std::filesystem::path root;
	{
		lv::Sandbox sb(opt);
		LV_REQUIRE_SANDBOX(sb);
		root = sb.root();
		EXPECT_NE(root.filename().string().find("lv-sandbox-kept-"), std::string::npos);
		pid_t pid = sb.spawn({"sleep", "60"});
		ASSERT_GT(pid, 0);
		// Losing the keeper ends every process and is reported, not waited out.
		ASSERT_EQ(kill(sb.keeper_pid(), SIGKILL), 0);
		auto t0 = Clock::now();
		EXPECT_FALSE(sb.wait_exit(pid, 5s).has_value());
		EXPECT_LT(Clock::now() - t0, 2s);
		EXPECT_FALSE(sb.ok());
		EXPECT_FALSE(sb.running(pid));
		EXPECT_EQ(sb.spawn({"true"}), -1);
		// As an event loop's SIGCHLD handler would: the destructor must cope.
		EXPECT_EQ(waitpid(sb.keeper_pid(), nullptr, 0), sb.keeper_pid());
	}
	EXPECT_TRUE(std::filesystem::is_directory(root / "tmp"));
	// Unprivileged, the /etc overlay leaves a work directory without permissions.
	EXPECT_EQ(std::system(("chmod -R u+rwx '" + root.string() + "' && rm -rf '" +
	                       root.string() + "'")
	                              .c_str()),
	          0);
}

// A checkout under /tmp or /var/run, which the sandbox replaces: the build tree
// stays reachable at its own path inside, next to the sandbox's own /tmp, and
// removing the sandbox leaves the tree alone. The directory name has a space.
TEST(Sandbox, BuildTreeUnderReplacedDirectoryStaysReachable)
{
	for (const char *parent : {"/tmp", "/var/run"}) {
		SCOPED_TRACE(parent);
		std::string tmpl = std::string(parent) + "/lv-checkout XXXXXX";
		if (!mkdtemp(tmpl.data()))
			GTEST_SKIP() << "cannot create a directory in " << parent;
		const std::filesystem::path top = tmpl, build = top / "build";
		std::filesystem::create_directories(build);
		std::filesystem::copy_file(say(), build / "lv-sandbox-say");
		const char *old = std::getenv("LV_BINARY_DIR");
		const std::string saved = old ? old : "";
		setenv("LV_BINARY_DIR", build.c_str(), 1);
		ASSERT_EQ(lv::bin("lv-sandbox-say"), (build / "lv-sandbox-say").string());
		{
			lv::Sandbox sb;
			LV_REQUIRE_SANDBOX(sb);
			spit(sb.tmp_path("own"), "sandbox\n");
			auto r = sb.run({"cat", "/tmp/own"});
			EXPECT_EQ(r.out, "sandbox\n") << r;
			r = sb.run({lv::bin("lv-sandbox-say"), "syslog", "from the tree"});
			EXPECT_TRUE(r.ok()) << r;
			EXPECT_TRUE(sb.wait_syslog("from the tree", 5s)) << sb.syslog();
		}
		if (old)
			setenv("LV_BINARY_DIR", saved.c_str(), 1);
		else
			unsetenv("LV_BINARY_DIR");
		EXPECT_TRUE(std::filesystem::exists(build / "lv-sandbox-say"));
		std::filesystem::remove_all(top);
	}
}

TEST(Sandbox, BinaryLookup)
{
	EXPECT_EQ(lv::bin("lv-sandbox-say"),
	          LV_BINARY_DIR "/tests/component/support/lv-sandbox-say");
	EXPECT_EQ(lv::bin("no-such-tool"), "no-such-tool");
}

} // namespace
