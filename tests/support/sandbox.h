// Sandbox for component tests: real binaries in private namespaces.
//
// Each lv::Sandbox starts a keeper process that is PID 1 of fresh PID, mount and
// network namespaces (plus a user namespace when not root). Inside, per-sandbox host
// directories are bind-mounted over /tmp, /var/run and /etc/config, the slave side
// of a pseudo-terminal sits over /dev/console and a datagram socket over /dev/log;
// the keeper copies both into files under root(). Loopback is up. Every process of
// the sandbox dies with it; network namespaces, interfaces and mounts vanish with
// their last process; the host directory is removed unless LV_SANDBOX_KEEP=1.
//
// Usage in a GoogleTest component test (CMake: lv_component_test(... LIBS lv_sandbox)):
//
//	TEST(Online, WritesStatusFile)
//	{
//		lv::Sandbox sb;
//		LV_REQUIRE_SANDBOX(sb); // skips visibly when namespaces are impossible
//		ASSERT_TRUE(sb.add_peer("fap"));
//		ASSERT_TRUE(sb.veth("eth0", "veth1", "fap"));
//		ASSERT_TRUE(sb.address("eth0", "192.0.2.2/24"));
//		ASSERT_TRUE(sb.address("veth1", "192.0.2.1/24", "fap"));
//		pid_t bus = sb.spawn({lv::bin("ubusd"), "-s", "/var/run/ubus.sock"});
//		ASSERT_GT(bus, 0) << sb.last_error();
//		ASSERT_TRUE(sb.wait_file(sb.tmp_path("is_online"), "1\n", 5s));
//		EXPECT_TRUE(sb.wait_console("connected", 2s));
//	}
//
// Pids are those seen inside the sandbox (the daemon's own getpid()). Network helpers
// take an optional namespace: empty for the sandbox's own, else a peer's name; inside,
// peers are ordinary named namespaces (ip -n fap ..., ip netns exec fap ...).
// The rest of the host's file system stays visible, so build-tree binaries run as
// they are; the build and source trees (and $LV_BINARY_DIR) stay at their own paths
// even when they lie under /tmp or /var/run: the keeper binds them back inside.
// syslog.log keeps each datagram as sent: "<28>Dec 20 10:00:00 ident[pid]: text".
// Sandbox is not thread-safe; create it on the thread that uses it and keep that
// thread alive for its lifetime (the keeper dies with its creating thread).
// scripts/sandbox offers the same from the command line (scripts/sandbox -h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lv
{

using namespace std::chrono_literals;

// Polls pred every 5 ms until it holds (true) or timeout passed (false): the
// one bounded wait the harness's own waits are built on, for tests that wait
// for some other observable event (a count in a file, a bus answer, a child).
template <typename Pred>
bool wait_until(std::chrono::milliseconds timeout, Pred pred)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	for (;;) {
		if (pred())
			return true;
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(5ms);
	}
}

// Path of a build-tree executable: linkvane at the top, platform/ubus/<name>,
// platform/uci/<name>, tools/<name>/<name>, tests/support/<name>, ... Falls back to the
// name itself (found on PATH) when no build-tree file matches. "ubusd" and "ubus" are
// the tools the build was configured with (the platform's own, LINKVANE_UBUSD and
// LINKVANE_UBUS, in a -DLINKVANE_SYSTEM_LIBS=ON build) unless $LV_BINARY_DIR is set.
std::string bin(std::string_view name);

// The bus client's argument vector, naming the socket: the platform's client
// defaults to another path (/var/run/ubus/ubus.sock) than the one the tests'
// bus daemons listen on, so every call says which.
std::vector<std::string> ubus_cli(std::vector<std::string> args,
                                  const std::string &socket = "/var/run/ubus.sock");

// Outcome of a harness action; message says what failed (command, output).
struct Status {
	bool ok = true;
	std::string message;
	explicit operator bool() const
	{
		return ok;
	}
};
std::ostream &operator<<(std::ostream &os, const Status &s);

struct SpawnOptions {
	std::vector<std::string> env{}; // "NAME=VALUE" set on top of the inherited environment
	bool clear_env = false;         // start from an empty environment instead
	std::string netns{};            // peer namespace to run in; empty = the sandbox's own
	std::string cwd{};              // working directory inside; empty = keep
	bool inherit_stdin = false;     // the test's stdin instead of /dev/null
	// Host paths the process's stdout / stderr are written to (created, truncated);
	// empty = inherit the test's. The same path for both shares one file.
	std::string stdout_file{};
	std::string stderr_file{};
};

struct RunResult {
	int status = -1; // wait status; -1 when it could not start or timed out
	bool timed_out = false;
	std::string out;
	std::string err;
	bool ok() const;       // exited with code 0
	int exit_code() const; // -1 unless it exited normally
};
std::ostream &operator<<(std::ostream &os, const RunResult &r);

struct SandboxOptions {
	std::string name{}; // prefix of the host directory, for finding it when kept
	bool keep = false;  // keep the host directory (also LV_SANDBOX_KEEP=1)
};

class Sandbox
{
      public:
	Sandbox();
	explicit Sandbox(const SandboxOptions &opt);
	~Sandbox();
	Sandbox(const Sandbox &) = delete;
	Sandbox &operator=(const Sandbox &) = delete;

	// Set up and running. When not, unavailable() tells "the host cannot make
	// namespaces" (skip) from a harness failure (error()).
	bool ok() const
	{
		return keeper_ > 0 && error_.empty();
	}
	bool unavailable() const
	{
		return unavailable_;
	}
	const std::string &error() const
	{
		return error_;
	}
	const std::string &last_error() const
	{
		return last_error_;
	}

	// Host-side paths. The directories are what the sandbox sees as /tmp, /var/run
	// and /etc/config; rel is appended ("is_online" -> <root>/tmp/is_online).
	const std::filesystem::path &root() const
	{
		return root_;
	}
	std::filesystem::path tmp_path(std::string_view rel = {}) const;
	std::filesystem::path run_path(std::string_view rel = {}) const;
	std::filesystem::path config_path(std::string_view rel = {}) const;
	std::filesystem::path console_path() const; // what arrived on /dev/console
	std::filesystem::path syslog_path() const;  // one line per /dev/log datagram

	// Processes. spawn returns the pid inside, or -1 (last_error() says why; an
	// exec failure is reported here, not as an exit status).
	pid_t spawn(const std::vector<std::string> &argv, const SpawnOptions &opt = {});
	Status signal(pid_t pid, int sig);
	// Wait status once the process exited, nullopt on timeout. Stays available
	// after the first successful wait.
	std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout);
	bool running(pid_t pid); // started by us and not yet reaped
	// SIGTERM, then SIGKILL after grace; returns the wait status (-1 if unknown).
	int stop(pid_t pid, std::chrono::milliseconds grace = 2s);
	// Runs to completion and captures stdout and stderr; killed on timeout.
	RunResult run(const std::vector<std::string> &argv, std::chrono::milliseconds timeout = 10s,
	              const SpawnOptions &opt = {});

	// Network. Peers are further network namespaces (a gateway, a DNS server, the
	// main AP) with loopback up; spawn(argv, {.netns = "fap"}) runs processes there
	// (designated initialisers are fine: every option has a default).
	Status add_peer(std::string_view name);
	Status veth(std::string_view a, std::string_view b, std::string_view b_netns = {},
	            std::string_view a_netns = {});
	Status bridge(std::string_view name, std::string_view netns = {}); // created up
	Status attach(std::string_view ifname, std::string_view bridge,
	              std::string_view netns = {}); // enslave to a bridge
	Status address(std::string_view ifname, std::string_view cidr, std::string_view netns = {});
	// veth() leaves both ends down; address() brings its link up.
	Status link_up(std::string_view ifname, std::string_view netns = {});
	Status link_down(std::string_view ifname, std::string_view netns = {});
	Status set_mac(std::string_view ifname, std::string_view mac, std::string_view netns = {});
	// A permanent ARP entry; an empty mac makes an incomplete one.
	Status arp(std::string_view ifname, std::string_view ip, std::string_view mac,
	           std::string_view netns = {});
	// dest: "default" or a prefix; via and dev may each be empty.
	Status route(std::string_view dest, std::string_view via, std::string_view dev = {},
	             std::string_view netns = {});
	Status ip(const std::vector<std::string> &args, std::string_view netns = {});

	// Writes a host file the way the platform's writers do: a temporary file in the
	// same directory renamed over path (watchers see one IN_MOVED_TO, readers never
	// a partial file); atomic = false truncates and writes in place instead.
	Status write_file(const std::filesystem::path &path, std::string_view content,
	                  bool atomic = true) const;

	// Bounded waits, polling. Files are host paths. The log waits look at what
	// arrived from byte offset `from` on (use console_size() to skip older lines).
	bool wait_file(const std::filesystem::path &path, std::string_view content,
	               std::chrono::milliseconds timeout);
	// Any file, socket or directory at path (a daemon's socket, a pid file, ...).
	bool wait_path(const std::filesystem::path &path, std::chrono::milliseconds timeout);
	bool wait_file_contains(const std::filesystem::path &path, std::string_view needle,
	                        std::chrono::milliseconds timeout);
	bool wait_console(std::string_view needle, std::chrono::milliseconds timeout,
	                  size_t from = 0);
	bool wait_syslog(std::string_view needle, std::chrono::milliseconds timeout,
	                 size_t from = 0);
	std::string console() const;
	std::string syslog() const;
	size_t console_size() const;
	size_t syslog_size() const;

	// Host pid of the keeper (PID 1 inside); -1 when not running.
	pid_t keeper_pid() const
	{
		return keeper_;
	}

      private:
	bool start(const SandboxOptions &opt);
	void shutdown();
	bool send(const void *buf, size_t len, const int *fds, int nfds);
	// Reads one message into buf (exit events are recorded); false on EOF/timeout.
	bool receive(std::vector<char> &buf, int timeout_ms);
	bool await(uint32_t type, std::vector<char> &buf, int timeout_ms);
	pid_t spawn_fds(const std::vector<std::string> &argv, const SpawnOptions &opt, int out,
	                int err);
	Status ip_cmd(const std::vector<std::string> &args, std::string_view netns);
	void fail(std::string msg);

	std::filesystem::path root_;
	pid_t keeper_ = -1;
	int ctl_ = -1;
	int pidfd_ = -1;
	bool keep_ = false;
	bool unavailable_ = false;
	std::string error_;
	std::string last_error_;
	std::vector<std::pair<pid_t, int>> exited_; // reaped, status
	std::vector<pid_t> live_;                   // spawned, not reaped
};

} // namespace lv

// Skip (visibly) when the host cannot make namespaces; fail when the harness breaks.
#define LV_REQUIRE_SANDBOX(sb)                                                   \
	do {                                                                     \
		if ((sb).unavailable())                                          \
			GTEST_SKIP() << "sandbox unavailable: " << (sb).error(); \
		ASSERT_TRUE((sb).ok()) << "sandbox: " << (sb).error();           \
	} while (0)
