// One child process of a test on the host: started with pipes on its standard
// streams, ready when it says so from inside its event loop, stopped within a
// bound with a report of how it ended. The bus daemon on a private socket is one
// such process; start_bus() for a Sandbox is the same inside the sandbox.
//
//	lv::Bus bus;
//	ASSERT_TRUE(bus.start(dir));           // returns once the socket accepts
//	lv::Process peer;
//	ASSERT_TRUE(peer.start({lv::bin("bus_peer"), bus.socket()}));
//	ASSERT_TRUE(peer.wait_ready());        // "ready ..." printed from a 0 ms timer
//	...
//	EXPECT_TRUE(peer.stop().clean()) << peer.stop();
//
// A program signals readiness from inside its loop (a 0 ms timer armed before
// uloop_run): a SIGTERM sent before uloop_run runs is forgotten by the loop, so
// only a process that is in its loop can be stopped politely.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace lv
{

class Sandbox;

using namespace std::chrono_literals;

// How a process ended when it was stopped.
struct StopReport {
	enum class End { exited, signalled, not_started };
	End end = End::not_started;
	int code = -1;             // exit code, or the number of the signal that ended it
	bool term_ignored = false; // still there after the grace period: SIGKILL was sent
	std::chrono::milliseconds took{0};
	// Exited by itself with status 0 (sanitizer findings make it non-zero).
	bool clean() const
	{
		return end == End::exited && code == 0;
	}
};
std::ostream &operator<<(std::ostream &os, const StopReport &r);

class Process
{
      public:
	Process() = default;
	~Process();
	Process(const Process &) = delete;
	Process &operator=(const Process &) = delete;

	// fork + execv of argv (a fixed vector, no shell); pipes = false leaves the
	// standard streams to the test's. false when it could not be started, or the
	// previous process of this object has not ended yet.
	bool start(const std::vector<std::string> &argv, bool pipes = true);
	pid_t pid() const
	{
		return pid_;
	}
	// Not yet ended (an ended one is reaped here).
	bool running();

	void send(std::string_view line); // one line to its stdin
	void close_stdin();
	// Next stdout line, "" on timeout or end of output.
	std::string line(std::chrono::milliseconds timeout = 5s);
	// Skips lines until one starts with prefix; "" on timeout.
	std::string expect(std::string_view prefix, std::chrono::milliseconds timeout = 5s);
	// The line starting with "ready", which the program prints from inside its
	// event loop; "" when it did not come within the bound.
	std::string wait_ready(std::chrono::milliseconds timeout = 5s);
	// Everything it wrote to stderr so far (read without waiting).
	std::string drain_stderr();
	// The rest of its stdout, up to its end or the bound.
	std::string read_all(std::chrono::milliseconds timeout);

	// Wait status once it ended, nullopt after timeout.
	std::optional<int> wait_exit(std::chrono::milliseconds timeout);
	// sig (SIGTERM), up to grace for it to end, then SIGKILL. Repeated calls
	// return the first report.
	StopReport stop(int sig = SIGTERM, std::chrono::milliseconds grace = 2s);

      private:
	void close_fds();

	pid_t pid_ = -1;
	int in_ = -1, out_ = -1, err_ = -1;
	std::string buf_;
	std::optional<int> status_;
	std::optional<StopReport> report_;
};

// True when a client can connect to the Unix socket at path now.
bool can_connect(const std::string &path);

// Our bus daemon on <dir>/ubus.sock.
class Bus
{
      public:
	// Returns once the socket accepts connections (false after timeout).
	bool start(const std::string &dir, std::chrono::milliseconds timeout = 5s);
	const std::string &socket() const
	{
		return sock_;
	}
	bool alive()
	{
		return proc_.running();
	}
	StopReport stop(std::chrono::milliseconds grace = 2s)
	{
		return proc_.stop(SIGTERM, grace);
	}
	// The daemon's process (to kill or pause it); start() may be called again
	// once it ended.
	Process &process()
	{
		return proc_;
	}

      private:
	std::string sock_;
	Process proc_;
};

// The bus daemon inside a sandbox on /var/run/ubus.sock: its pid there once the
// socket accepts connections, -1 otherwise (sb.last_error() says why).
pid_t start_bus(Sandbox &sb, std::chrono::milliseconds timeout = 5s);

} // namespace lv
