// lv-sandbox: the component-test sandbox from the command line (scripts/sandbox).
#include "sandbox.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Counts signals rather than flagging them: the foreground loop in main compares the count with
// what it has already forwarded, and so tells a second Ctrl-C from the first.
volatile sig_atomic_t interrupted = 0;

void on_signal(int)
{
	interrupted = interrupted + 1;
}

void usage(FILE *to)
{
	std::fputs("usage: lv-sandbox [-k] [-q] [-f] [-n NAME] [ACTION]... [-- COMMAND [ARG]...]\n"
	           "Runs processes in a fresh sandbox (own PID, mount and network namespaces with\n"
	           "per-run /tmp, /var/run, /etc/config, console and system log) and prints where\n"
	           "its host directories are. Actions run in the order given:\n"
	           "  -p NAME  add a peer network namespace NAME (spawn there with ip netns exec)\n"
	           "  -x CMD   run shell command CMD to completion; stop if it fails\n"
	           "  -d CMD   start shell command CMD in the background\n"
	           "  -w PATH  wait up to 10 s until PATH exists inside\n"
	           "Then COMMAND runs in the foreground on this terminal and its exit status is\n"
	           "returned. Without COMMAND the background processes run until Ctrl-C or until\n"
	           "all have exited. At the end they get SIGTERM one by one, the last started\n"
	           "first (SIGKILL after 2 s); then everything is killed and removed.\n"
	           "  -k  keep the host directories   -n NAME  put NAME in their name\n"
	           "  -f  copy console and system log lines to stderr   -q  print nothing extra\n",
	           to);
}

// kind is the option letter itself ('p', 'x', 'd' or 'w') and arg its argument, so a new action
// needs a case in run_actions as well as in the getopt loop.
struct Action {
	char kind;
	std::string arg;
};

// Copies what arrived since the last call to stderr, prefixed by source.
struct Follower {
	// Byte offsets just past the last newline already printed, counted from the start of each log.
	size_t console = 0, syslog = 0;
	void poll(const lv::Sandbox &sb)
	{
		emit(sb.console(), console, "console");
		emit(sb.syslog(), syslog, "syslog");
	}
	static void emit(const std::string &text, size_t &seen, const char *tag)
	{
		// Whole lines only; a partial last line waits for its end.
		size_t end = text.rfind('\n');
		// With "a\nb" and seen 0, end is 1: "a" is printed and seen becomes 2. The same text again
		// stops here, as end + 1 is not beyond 2, and "b" waits for its newline.
		if (end == std::string::npos || end + 1 <= seen)
			return;
		for (size_t pos = seen; pos <= end;) {
			// Cannot miss: pos is at most end, and a newline stands at end.
			size_t nl = text.find('\n', pos);
			std::fprintf(stderr, "[%s] %.*s\n", tag, static_cast<int>(nl - pos),
			             text.data() + pos);
			pos = nl + 1;
		}
		seen = end + 1;
	}
};

// Maps a wait status to an exit code the way shells do: exit 3 gives 3, death by SIGKILL (9) gives
// 137, and a negative, unknown status gives 1.
int exit_code(int status)
{
	if (status < 0)
		return 1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the actions in order; the daemons started go to `daemons`. Returns -1 when
// all ran, else the exit code to end with.
int run_actions(lv::Sandbox &sb, const std::vector<Action> &actions, bool follow,
                Follower &follower, std::vector<pid_t> &daemons)
{
	for (const auto &a : actions) {
		// Leaves the loop with -1 like a full run; main then looks at interrupted and turns it
		// into 130.
		if (interrupted)
			break;
		switch (a.kind) {
		case 'p':
			if (auto st = sb.add_peer(a.arg); !st) {
				std::fprintf(stderr, "lv-sandbox: %s\n", st.message.c_str());
				return 1;
			}
			break;
		case 'x': {
			// The output is captured, so it shows up only once the command has ended or the 24
			// hours are over.
			auto r = sb.run({"/bin/sh", "-c", a.arg}, std::chrono::hours(24));
			std::fputs(r.out.c_str(), stdout);
			std::fputs(r.err.c_str(), stderr);
			if (!r.ok()) {
				std::fprintf(stderr, "lv-sandbox: '%s' failed\n", a.arg.c_str());
				return r.status < 0 ? 1 : exit_code(r.status);
			}
			break;
		}
		case 'd': {
			pid_t pid = sb.spawn({"/bin/sh", "-c", a.arg});
			if (pid < 0) {
				std::fprintf(stderr, "lv-sandbox: %s\n", sb.last_error().c_str());
				return 1;
			}
			daemons.push_back(pid);
			break;
		}
		case 'w': {
			bool found = false;
			// 200 rounds with a 50 ms sleep make the 10 s; the time the test commands take comes
			// on top. The check runs as a process inside, so the path is resolved against the
			// sandbox's own mounts.
			for (int i = 0; i < 200 && !found && !interrupted; i++) {
				found = sb.run({"test", "-e", a.arg}).ok();
				if (!found)
					usleep(50000);
				if (follow)
					follower.poll(sb);
			}
			// 130 is 128 + SIGINT (2), used here whichever of the handled signals came.
			if (interrupted)
				return 130;
			if (!found) {
				std::fprintf(stderr, "lv-sandbox: %s did not appear\n",
				             a.arg.c_str());
				return 1;
			}
			break;
		}
		}
		if (follow)
			follower.poll(sb);
	}
	return -1;
}

} // namespace

// After parsing, the handlers go in before the sandbox exists. The actions then decide what
// follows: an exit code of 0 or more ends the run, -1 goes on to the foreground command or to
// waiting for the daemons. All of these paths meet at the daemon shutdown below.
int main(int argc, char **argv)
{
	lv::SandboxOptions opt;
	bool quiet = false, follow = false;
	std::vector<Action> actions;
	int c;
	// The leading '+' stops parsing at the first non-option, so options of COMMAND are left for
	// COMMAND even without "--".
	while ((c = getopt(argc, argv, "+kqfn:p:x:d:w:h")) != -1) {
		switch (c) {
		case 'k':
			opt.keep = true;
			break;
		case 'q':
			quiet = true;
			break;
		case 'f':
			follow = true;
			break;
		case 'n':
			opt.name = optarg;
			break;
		case 'p':
		case 'x':
		case 'd':
		case 'w':
			actions.push_back({static_cast<char>(c), optarg});
			break;
		case 'h':
			usage(stdout);
			return 0;
		default:
			usage(stderr);
			return 2;
		}
	}
	std::vector<std::string> command(argv + optind, argv + argc);

	struct sigaction sa {
	};
	sa.sa_handler = on_signal; // no SA_RESTART: waits wake up on Ctrl-C
	for (int sig : {SIGINT, SIGTERM, SIGHUP})
		sigaction(sig, &sa, nullptr);

	lv::Sandbox sb(opt);
	if (!sb.ok()) {
		std::fprintf(stderr, "lv-sandbox: %s%s\n", sb.unavailable() ? "unavailable: " : "",
		             sb.error().c_str());
		return 2;
	}
	if (!quiet) {
		std::fprintf(stderr,
		             "sandbox: root %s\n"
		             "sandbox: /tmp = %s\n"
		             "sandbox: /var/run = %s\n"
		             "sandbox: /etc/config = %s\n"
		             "sandbox: console log %s\n"
		             "sandbox: system log %s\n",
		             sb.root().c_str(), sb.tmp_path().c_str(), sb.run_path().c_str(),
		             sb.config_path().c_str(), sb.console_path().c_str(),
		             sb.syslog_path().c_str());
	}

	Follower follower;
	std::vector<pid_t> daemons;
	int rc = run_actions(sb, actions, follow, follower, daemons);
	if (rc >= 0) {
		// set-up failed or was interrupted: nothing more to start
	} else if (interrupted) {
		rc = 130; // Ctrl-C during the set-up
	} else if (!command.empty()) {
		rc = 0;
		lv::SpawnOptions fg;
		fg.inherit_stdin = true;
		pid_t pid = sb.spawn(command, fg);
		if (pid < 0) {
			std::fprintf(stderr, "lv-sandbox: %s\n", sb.last_error().c_str());
			// As in shells, 127 means the command could not be started; the loop below is skipped
			// because pid is negative.
			rc = 127;
		}
		int forwarded = 0;
		while (pid > 0) {
			// The 100 ms limit lets the loop come round to check for signals, a lost keeper and
			// new log lines while the command runs.
			if (auto st = sb.wait_exit(pid, std::chrono::milliseconds(100))) {
				rc = exit_code(*st);
				break;
			}
			if (!sb.ok()) {
				rc = 1;
				break;
			}
			// First Ctrl-C goes to the command, a second one ends the sandbox.
			if (interrupted > forwarded) {
				// The first signal finds forwarded at 0, raises it to 1 and sends SIGINT; the
				// second finds 1 and breaks. SIGTERM and SIGHUP are counted too and also reach the
				// command as SIGINT.
				if (forwarded++ > 0)
					break;
				(void)sb.signal(pid, SIGINT);
			}
			if (follow)
				follower.poll(sb);
		}
	} else {
		rc = 0;
		// Without daemons this ends at once, so a run made only of -p, -x or -w finishes after its
		// last action.
		while (!daemons.empty() && !interrupted && sb.ok()) {
			bool any = false;
			for (pid_t pid : daemons)
				any = any || sb.running(pid);
			if (!any)
				break;
			(void)sb.wait_exit(daemons.front(), std::chrono::milliseconds(100));
			if (follow)
				follower.poll(sb);
		}
	}
	// Reverse start order, each given the chance to exit cleanly before the next:
	// clients go before the bus daemon they talk to (no "Disconnected" at a clean
	// stop). The keeper kills whatever is left.
	for (auto it = daemons.rbegin(); it != daemons.rend(); ++it)
		if (sb.running(*it))
			(void)sb.stop(*it, std::chrono::seconds(2));
	// Picks up complete lines the daemons logged while stopping; sb, and with it the logs, is
	// still there until main returns.
	if (follow)
		follower.poll(sb);
	return rc;
}
