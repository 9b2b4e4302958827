// The sandbox's command-line form (scripts/sandbox, scripts/run): what it stops and
// in which order.
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace
{

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string slurp(const fs::path &p)
{
	std::ifstream in(p);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool wait_exists(const fs::path &p, std::chrono::milliseconds timeout)
{
	return lv::wait_until(timeout, [&] { return fs::exists(p); });
}

std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout)
{
	int status;
	if (lv::wait_until(timeout, [&] { return waitpid(pid, &status, WNOHANG) == pid; }))
		return status;
	return std::nullopt;
}

// A stand-in daemon: says it is up, and on SIGTERM notes whether the daemon
// started after it was already gone. The later one takes its time to stop, so
// stopping both at once would find it still running.
std::string daemon_script(const fs::path &dir, const std::string &name, const std::string &later)
{
	const std::string d = "'" + dir.string() + "'";
	std::string on_term = later.empty() ? "sleep 0.3; touch " + d + "/" + name + ".stopped"
	                                    : "if [ -e " + d + "/" + later +
	                                              ".stopped ]; then echo after; else "
	                                              "echo before; fi >" +
	                                              d + "/" + name + ".order";
	return "trap \"" + on_term + "; exit 0\" TERM; touch " + d + "/" + name +
	       ".up; while :; do sleep 0.05; done";
}

// Ctrl-C stops the background processes one by one, the last started first,
// so a client never outlives the bus daemon it talks to.
TEST(SandboxCli, CtrlCStopsInReverseStartOrder)
{
	fs::path dir = fs::path(LV_BINARY_DIR) / "tests/component/support";
	std::string tmpl = (dir / "cli-order-XXXXXX").string();
	ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
	dir = tmpl;
	std::vector<std::string> args = {lv::bin("lv-sandbox"),
	                                 "-q",
	                                 "-d",
	                                 daemon_script(dir, "first", "second"),
	                                 "-d",
	                                 daemon_script(dir, "second", "")};
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t pid = -1;
	ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
	bool up = wait_exists(dir / "first.up", 10s) && wait_exists(dir / "second.up", 10s);
	kill(pid, SIGINT);
	auto status = wait_child(pid, 10s);
	if (!status) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
	std::string order = slurp(dir / "first.order");
	fs::remove_all(dir);
	ASSERT_TRUE(up);
	ASSERT_TRUE(status.has_value());
	if (WIFEXITED(*status) && WEXITSTATUS(*status) == 2)
		GTEST_SKIP() << "sandbox unavailable";
	EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
	EXPECT_EQ(order, "after\n");
}

} // namespace
