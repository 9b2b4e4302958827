// Real processes for the bus tests: a bus daemon on a private socket, the peer
// client and the CLI. Everything lives in one temporary directory per test.
#pragma once

#include <libubus.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <optional>
#include <vector>

#include "process.h"

namespace bus_test
{

// Helpers that give a bus test its own directory, program paths, CLI runs and an event loop with a
// time limit. run_cli runs the client against a given socket and folds its output and exit into
// one result, while run_until turns this process's own loop until a condition holds.
inline std::string bin(const char *name)
{
	return std::string(LV_BINARY_DIR) + "/" + name;
}

inline int64_t now_ms()
{
	using namespace std::chrono;
	return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

class TempDir
{
      public:
	TempDir()
	{
		char tmpl[] = "/tmp/lv-bus-XXXXXX";
		// On failure path_ stays empty, which the destructor and the fixture's SetUp both take to
		// mean that there is no directory.
		if (mkdtemp(tmpl))
			path_ = tmpl;
	}
	~TempDir()
	{
		if (!path_.empty()) {
			std::string cmd = "rm -rf '" + path_ + "'";
			if (system(cmd.c_str()) != 0)
				perror("rm");
		}
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	const std::string &path() const
	{
		return path_;
	}

      private:
	std::string path_;
};

using lv::Bus;
using lv::can_connect;
using lv::Process;

inline int exit_code(std::optional<int> status)
{
	// No status, or an end by a signal, gives -1, which no real exit code (0 to 255) can equal.
	return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

struct CliResult {
	int status;
	std::string out, err;
};

inline CliResult run_cli(const std::string &sock, std::vector<std::string> args,
                         int timeout_ms = 10000)
{
	std::vector<std::string> argv = {bin("platform/ubus/ubus"), "-s", sock};
	argv.insert(argv.end(), args.begin(), args.end());
	Process p;
	CliResult r = {-1, "", ""};
	if (!p.start(argv))
		return r;
	p.close_stdin();
	// Reading comes before the wait: a client whose output fills the pipe would block and not
	// exit.
	r.out = p.read_all(std::chrono::milliseconds(timeout_ms));
	r.status = exit_code(p.wait_exit(std::chrono::milliseconds(1000)));
	r.err = p.drain_stderr();
	return r;
}

// Runs the event loop until pred() holds or timeout_ms pass.
inline bool run_until(const std::function<bool()> &pred, int timeout_ms = 5000)
{
	int64_t end = now_ms() + timeout_ms;
	while (!pred()) {
		if (now_ms() > end)
			return false;
		// Slices of 10 ms let pred() be checked again even when no event arrives.
		uloop_run_timeout(10);
	}
	return true;
}

} // namespace bus_test
