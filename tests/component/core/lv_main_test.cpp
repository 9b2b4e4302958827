/* The daemon's start-up, options, logging and bus connection, run for real in
 * the sandbox. */

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "process.h"
#include "sandbox.h"

using namespace std::chrono_literals;

namespace
{

using lv::start_bus;

bool wait_for(lv::Sandbox &sb, const char *object)
{
	return sb.run(lv::ubus_cli({"-t", "5", "wait_for", object}), 10s).ok();
}

// A process killed by a signal, or one without any status, gives -1, so it cannot pass for a clean
// exit with 0.
int exit_code(std::optional<int> status)
{
	return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

TEST(Startup, OptionsAndExitStatus)
{
	// With usage false the help text must be absent; a null syslog leaves the system log unchecked
	// for the message.
	struct {
		std::vector<std::string> args;
		int status;
		const char *console; /* on the console (the daemon's stdout and stderr) */
		bool usage;
		const char *syslog; /* in the system log, or null */
	} cases[] = {
	        {{"-h"}, 0, "\t-h \t\tdisplay this help and exit", true, nullptr},
	        {{"-z"}, 1, "invalid option -- 'z'", true, nullptr},
	        {{"-l"}, 1, "option requires an argument -- 'l'", true, nullptr},
	        {{"-b", "-0.5"},
	         1,
	         "linkvane: ERR: The option 'b' need a positive argument",
	         false,
	         "The option 'b' need a positive argument"},
	        {{"-p", "0"},
	         1,
	         "linkvane: ERR: The option 'p' need a positive argument",
	         false,
	         "The option 'p' need a positive argument"},
	        {{"-p", "4294967295"},
	         1,
	         "linkvane: ERR: The option 'p' need a positive argument",
	         false,
	         nullptr},
	        /* at level 3 the refusal still reaches both logs */
	        {{"-l", "e", "-p", "-3"},
	         1,
	         "linkvane: ERR: The option 'p' need a positive argument",
	         false,
	         "The option 'p' need a positive argument"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.args));
		lv::Sandbox sb;
		LV_REQUIRE_SANDBOX(sb);
		std::vector<std::string> argv{lv::bin("linkvane")};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		auto r = sb.run(argv, 10s);
		EXPECT_EQ(r.exit_code(), c.status) << r;
		/* everything went to the console, nothing to the original streams */
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(sb.wait_console(c.console, 2s)) << sb.console();
		// Absence can only be shown by waiting, so the cases without usage text spend 200 ms here
		// instead of the 2 s allowed for the text to arrive.
		bool usage =
		        sb.wait_console("Ver: 2.0 Build: 20200709.123511", c.usage ? 2s : 200ms);
		EXPECT_EQ(usage, c.usage) << sb.console();
		if (c.syslog) {
			EXPECT_TRUE(sb.wait_syslog(c.syslog, 2s)) << sb.syslog();
		}
		// These options end the run before start-up begins, help included, so the start-up lines
		// must be missing from the logs.
		EXPECT_EQ(sb.console().find("-- initializing --"), std::string::npos);
		EXPECT_EQ(sb.syslog().find("-- running --"), std::string::npos);
	}
}

/* Debug lines reach only the console; at level 4 INFO and NOTE reach neither
 * log while WARN goes to both. */
TEST(Startup, LevelGatesConsoleAndSyslog)
{
	lv::Sandbox sb;
	LV_REQUIRE_SANDBOX(sb);
	// No bus daemon runs in this sandbox, so the first connection attempt must fail, which gives
	// the test a line to find in the system log.
	pid_t d = sb.spawn({lv::bin("linkvane"), "-l", "debug"});
	ASSERT_GT(d, 0) << sb.last_error();
	ASSERT_TRUE(sb.wait_console("linkvane: dbg: [connecting_cb] Connecting to ubus...", 5s))
	        << sb.console();
	EXPECT_TRUE(sb.wait_console("linkvane: dbg: [lv_main] -- initializing --", 1s));
	EXPECT_TRUE(sb.wait_console("linkvane: INFO: -- running --", 1s));
	EXPECT_TRUE(sb.wait_syslog("-- running --", 2s)) << sb.syslog();
	EXPECT_TRUE(sb.wait_syslog(
	        "[connecting_cb] Connection to ubus failed: /var/run/ubus.sock: ", 2s))
	        << sb.syslog();
	// The connection failure waited for above is logged after both debug lines, so by now they
	// would be in the system log if they were sent there.
	EXPECT_EQ(sb.syslog().find("initializing"), std::string::npos);
	EXPECT_EQ(sb.syslog().find("Connecting to ubus"), std::string::npos);
	EXPECT_EQ(exit_code(sb.stop(d)), 0);

	lv::Sandbox sb4;
	LV_REQUIRE_SANDBOX(sb4);
	pid_t bus = start_bus(sb4);
	ASSERT_GT(bus, 0) << sb4.last_error();
	pid_t w = sb4.spawn({lv::bin("linkvane"), "-l", "w"});
	ASSERT_GT(w, 0) << sb4.last_error();
	ASSERT_TRUE(wait_for(sb4, "lv")) << sb4.console();
	// Taking the bus away makes the daemon log a warning, the level that "-l w" must still let
	// through.
	sb4.stop(bus);
	ASSERT_TRUE(sb4.wait_console("linkvane: WARN: Disconnected from ubus", 5s))
	        << sb4.console();
	EXPECT_TRUE(sb4.wait_syslog("Disconnected from ubus", 2s)) << sb4.syslog();
	EXPECT_EQ(exit_code(sb4.stop(w)), 0);
	// Checked after the daemon has ended, so that "-- done --" has had its chance to be logged as
	// well.
	for (const char *quiet : {"-- running --", "-- done --"}) {
		EXPECT_EQ(sb4.console().find(quiet), std::string::npos) << quiet;
		EXPECT_EQ(sb4.syslog().find(quiet), std::string::npos) << quiet;
	}
}

/* Without a bus daemon the attempts go on (their delays are the unit test's),
 * and the first one after the bus daemon is there connects. */
TEST(BusConnection, RetriesUntilTheBusIsThere)
{
	lv::Sandbox sb;
	LV_REQUIRE_SANDBOX(sb);
	const std::string failed = "Connection to ubus failed: /var/run/ubus.sock: ";
	pid_t d = sb.spawn({lv::bin("linkvane"), "-l", "d"});
	ASSERT_GT(d, 0) << sb.last_error();
	size_t mark = 0;
	// Counts four separate failures: mark moves past the end of the hit just found, so the next
	// wait cannot be met by the same line again.
	for (int n = 0; n < 4; n++) {
		ASSERT_TRUE(sb.wait_console(failed, 5s, mark)) << sb.console();
		mark = sb.console().find(failed, mark) + failed.size();
	}
	pid_t bus = start_bus(sb);
	ASSERT_GT(bus, 0) << sb.last_error();
	ASSERT_TRUE(sb.wait_console("[connecting_cb] Connected to ubus", 5s)) << sb.console();
	ASSERT_TRUE(wait_for(sb, "lv")) << sb.console();
	EXPECT_EQ(exit_code(sb.stop(d)), 0);
}

/* A restarted bus daemon: the same context reconnects, the Indicator is
 * restarted and "lv" is back. */
TEST(BusConnection, ReconnectsAndRestartsIndicator)
{
	lv::Sandbox sb;
	LV_REQUIRE_SANDBOX(sb);
	pid_t bus = start_bus(sb);
	ASSERT_GT(bus, 0) << sb.last_error();
	pid_t d = sb.spawn({lv::bin("linkvane"), "-l", "d"});
	ASSERT_GT(d, 0) << sb.last_error();
	ASSERT_TRUE(sb.wait_console("[connecting_cb] Connected to ubus", 5s)) << sb.console();
	ASSERT_TRUE(wait_for(sb, "lv")) << sb.console();

	sb.stop(bus);
	ASSERT_TRUE(sb.wait_console("linkvane: WARN: Disconnected from ubus", 5s)) << sb.console();
	size_t mark = sb.console_size();
	bus = start_bus(sb);
	ASSERT_GT(bus, 0) << sb.last_error();
	ASSERT_TRUE(sb.wait_console("[connecting_cb] Reconnected to ubus", 5s, mark))
	        << sb.console();
	ASSERT_TRUE(sb.wait_console("[indicator_start] Indicator starting...", 2s, mark));
	ASSERT_TRUE(sb.wait_console("[init_ubus] Ubus object 'lv' added", 2s, mark));
	/* a fresh messenger for the new connection, with its own "lv.inet" */
	EXPECT_TRUE(sb.wait_console("[tipc_messenger_alloc] TIPC_MESSENGER allocated", 2s, mark));
	EXPECT_TRUE(wait_for(sb, "lv.inet")) << sb.console();
	std::string after = sb.console().substr(mark);
	EXPECT_LT(after.find("Indicator stopped"), after.find("Indicator starting..."));
	EXPECT_EQ(after.find("Connecting to ubus..."), std::string::npos);

	auto r = sb.run(lv::ubus_cli({"-S", "call", "lv", "get"}), 10s);
	EXPECT_TRUE(r.ok()) << r;
	EXPECT_EQ(r.out, "{\"status\":7,\"desc\":\"FAP.LOST\"}\n");
	EXPECT_EQ(exit_code(sb.stop(d)), 0);
}

/* SIGTERM or SIGINT ends the loop; everything is taken down in order and the
 * object leaves the bus. */
TEST(Shutdown, SignalEndsInOrder)
{
	for (int sig : {SIGTERM, SIGINT}) {
		SCOPED_TRACE(sig);
		lv::Sandbox sb;
		LV_REQUIRE_SANDBOX(sb);
		pid_t bus = start_bus(sb);
		ASSERT_GT(bus, 0) << sb.last_error();
		pid_t d = sb.spawn({lv::bin("linkvane"), "-l", "d"});
		ASSERT_GT(d, 0) << sb.last_error();
		ASSERT_TRUE(wait_for(sb, "lv")) << sb.console();
		ASSERT_TRUE(wait_for(sb, "lv.inet")) << sb.console();
		ASSERT_TRUE(sb.signal(d, sig));
		auto status = sb.wait_exit(d, 5s);
		ASSERT_TRUE(status);
		EXPECT_EQ(exit_code(status), 0);
		ASSERT_TRUE(sb.wait_console("[lv_main] -- destroyed --", 2s)) << sb.console();

		std::string con = sb.console();
		const char *order[] = {
		        "[indicator_stop] Indicator stopped", "linkvane: INFO: -- done --",
		        "[indicator_free] Indicator freed: ", "[lv_main] -- destroyed --"};
		size_t pos = con.find("linkvane: INFO: -- running --");
		ASSERT_NE(pos, std::string::npos);
		for (const char *line : order) {
			size_t next = con.find(line, pos);
			EXPECT_NE(next, std::string::npos) << line;
			pos = next == std::string::npos ? pos : next;
		}
		auto list = sb.run(lv::ubus_cli({"list"}), 10s);
		EXPECT_EQ(list.out.find("lv"), std::string::npos) << list;
	}
}

} // namespace
