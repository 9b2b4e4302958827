// The ubus command-line client against our daemon and the peer's object.
#include "bus_fixture.h"

#include <cstdio>

using namespace bus_test;

TEST_F(BusFixture, CliListVerboseShowsSignature)
{
	char head[64];
	snprintf(head, sizeof(head), "'test' @%08x\n", test_id());
	CliResult r = run_cli(daemon.socket(), {"list", "-v"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, std::string(head) + "\t\"echo\":{\"id\":\"Integer\",\"name\":\"String\"}\n"
	                                     "\t\"multi\":{}\n"
	                                     "\t\"status\":{\"code\":\"Integer\"}\n"
	                                     "\t\"defer\":{}\n"
	                                     "\t\"hang\":{}\n"
	                                     "\t\"fdinfo\":{\"tag\":\"String\"}\n"
	                                     "\t\"pipe\":{}\n");
	r = run_cli(daemon.socket(), {"list"});
	EXPECT_EQ(r.out, "test\n");
	r = run_cli(daemon.socket(), {"list", "x*"});
	EXPECT_EQ(r.status, UBUS_STATUS_NOT_FOUND);
}

TEST_F(BusFixture, CliCallPrintsRepliesAndMapsFailures)
{
	struct {
		std::vector<std::string> args;
		int status;
		std::string out, err;
	} cases[] = {
	        {{"call", "test", "multi"},
	         0,
	         "{\n\t\"n\": 1\n}\n{\n\t\"n\": 2\n}\n{\n\t\"n\": 3\n}\n",
	         ""},
	        {{"-S", "call", "test", "multi"}, 0, "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n", ""},
	        {{"call", "test", "status", "{\"code\":6}"},
	         250,
	         "",
	         "Command failed: ubus call test status {\"code\":6} (Permission denied)\n"},
	        {{"call", "test", "nosuch"},
	         253,
	         "",
	         "Command failed: ubus call test nosuch (Method not found)\n"},
	        {{"call", "test", "echo", "{bad"},
	         244,
	         "",
	         "Command failed: ubus call test echo {bad (Parsing message data failed)\n"},
	        {{"call", "test", "echo", "[1]"},
	         244,
	         "",
	         "Command failed: ubus call test echo [1] (Parsing message data failed)\n"},
	        {{"call", "nosuch", "echo"}, 4, "", "Command failed: Not found\n"},
	        {{"call", "test"}, 254, "", ""},
	        {{"frobnicate"}, 254, "", ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
		CliResult r = run_cli(daemon.socket(), c.args);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, c.out);
		if (c.status == 254)
			EXPECT_NE(r.err.find("Usage:"), std::string::npos);
		else
			EXPECT_EQ(r.err, c.err);
	}
	CliResult r = run_cli(dir.path() + "/absent.sock", {"list"});
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.err, "Failed to connect to ubus\n");
}

TEST_F(BusFixture, CliListenSeesSentEvents)
{
	Process listen;
	ASSERT_TRUE(listen.start({bin("platform/ubus/ubus"), "-s", daemon.socket(), "-t", "10",
	                          "listen", "lv.*", "other"}));
	// the listener registers asynchronously: send until it has seen one
	std::string line;
	for (int i = 0; i < 50 && line.empty(); i++) {
		CliResult s =
		        run_cli(daemon.socket(), {"send", "lv.online", "{\"state\":\"ONLINE\"}"});
		ASSERT_EQ(s.status, 0) << s.err;
		line = listen.line(std::chrono::milliseconds(100));
	}
	EXPECT_EQ(line, "{ \"lv.online\": {\"state\":\"ONLINE\"} }");
	ASSERT_EQ(run_cli(daemon.socket(), {"send", "other"}).status, 0);
	std::string next;
	while ((next = listen.line(std::chrono::milliseconds(2000))) == line)
		;
	EXPECT_EQ(next, "{ \"other\": {} }");

	CliResult r = run_cli(daemon.socket(), {"send", "ubus.object.add", "{}"});
	EXPECT_EQ(r.status, UBUS_STATUS_PERMISSION_DENIED);
	EXPECT_EQ(r.err, "Command failed: Permission denied\n");
	r = run_cli(daemon.socket(), {"send", "x", "not json"});
	EXPECT_EQ(r.status, UBUS_STATUS_PARSE_ERROR);
}

TEST_F(BusFixture, CliSubscribePrintsNotifications)
{
	Process sub;
	ASSERT_TRUE(sub.start({bin("platform/ubus/ubus"), "-s", daemon.socket(), "-t", "10",
	                       "subscribe", "test"}));
	ASSERT_EQ(peer.expect("subscribers"), "subscribers 1");
	peer.send("notify lv.change {\"state\":\"OFFLINE\"}");
	EXPECT_EQ(sub.line(), "{ \"lv.change\": {\"state\":\"OFFLINE\"} }");
	(void)sub.stop(SIGTERM);
	EXPECT_EQ(peer.expect("subscribers"), "subscribers 0");
}

using namespace std::chrono_literals;

namespace
{

int noop_cb(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) noexcept
{
	return 0;
}
const ubus_method late_methods[] = {UBUS_METHOD_NOARG("x", noop_cb)};
ubus_object_type late_type = UBUS_OBJECT_TYPE("late", late_methods);

} // namespace

TEST_F(BusFixture, CliWaitForReturnsOnceObjectsExist)
{
	EXPECT_EQ(run_cli(daemon.socket(), {"wait_for", "test"}).status, 0);
	CliResult r = run_cli(daemon.socket(), {"-t", "1", "wait_for", "test", "late"});
	EXPECT_EQ(r.status, UBUS_STATUS_TIMEOUT);
	EXPECT_EQ(r.err, "Command failed: Request timed out\n");

	Process wait;
	ASSERT_TRUE(wait.start({bin("platform/ubus/ubus"), "-s", daemon.socket(), "-t", "10",
	                        "wait_for", "test", "late"}));
	usleep(200000);
	ubus_object late = {};
	late.name = "late";
	late.type = &late_type;
	late.methods = late_methods;
	late.n_methods = ARRAY_SIZE(late_methods);
	ASSERT_EQ(ubus_add_object(ctx, &late), 0);
	EXPECT_EQ(exit_code(wait.wait_exit(5s)), 0);
}

TEST_F(BusFixture, CliMonitorShowsTraffic)
{
	Process mon;
	ASSERT_TRUE(mon.start(
	        {bin("platform/ubus/ubus"), "-s", daemon.socket(), "-t", "10", "monitor"}));
	uint32_t id = test_id();
	std::string seen, forwarded;
	for (int i = 0; i < 50 && (seen.empty() || forwarded.empty()); i++) {
		ASSERT_EQ(ubus_invoke(ctx, id, "echo", json("{\"id\":5}"), nullptr, nullptr, 2000),
		          0);
		for (std::string l; !(l = mon.line(std::chrono::milliseconds(100))).empty();) {
			if (l.find("invoke") == std::string::npos ||
			    l.find("\"echo\"") == std::string::npos)
				continue;
			(l.rfind("<- ", 0) == 0 ? seen : forwarded) = l;
		}
	}
	// "<-" = received by the daemon: our call, with the object id as peer
	char peer_id[16];
	snprintf(peer_id, sizeof(peer_id), "#%08x", id);
	EXPECT_NE(seen.find(peer_id), std::string::npos) << seen;
	// the call passed on carries the caller's names after its data on the
	// wire; the line shows the fields in the order of their ids
	EXPECT_NE(forwarded.find("\"method\":\"echo\",\"data\":{\"id\":5},\"user\":"),
	          std::string::npos)
	        << forwarded;

	// a client connecting while monitored gets its HELLO intact, and the copy shows it empty
	CliResult r = run_cli(daemon.socket(), {"list"}, 3000);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "test\n");
	std::string hello = mon.expect("-> ", std::chrono::milliseconds(2000));
	while (!hello.empty() && hello.find("hello") == std::string::npos)
		hello = mon.expect("-> ", std::chrono::milliseconds(2000));
	EXPECT_TRUE(hello.ends_with(" hello: {}")) << hello;
}

// A bad command line shows the usage; a failed registration says which
// argument failed, in one line.
TEST_F(BusFixture, CliBadCommandLinesAndFailedRegistrations)
{
	struct {
		std::vector<std::string> args;
		int status;
		std::string out, err;
	} cases[] = {
	        {{}, 1, "", "usage"},
	        {{"-Z", "list"}, 1, "", "usage"},
	        {{"-M", "x", "monitor"}, 1, "", "usage"},
	        {{"frobnicate"}, 254, "", "usage"},
	        {{"list", "a", "b"}, 254, "", "usage"},
	        // not a number: no timeout at all
	        {{"-t", "abc", "-S", "call", "test", "multi"},
	         0,
	         "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n",
	         ""},
	        {{"subscribe", "test", "nosuch"},
	         255,
	         "",
	         "Error while registering for event 'nosuch': Not found\n"},
	        {{"send", "x", "not json"},
	         12,
	         "",
	         "Command failed: Parsing message data failed\n"},
	};
	for (auto &c : cases) {
		std::string line;
		for (auto &a : c.args)
			line += a + " ";
		SCOPED_TRACE(line);
		CliResult r = run_cli(daemon.socket(), c.args);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, c.out);
		if (c.err != "usage") {
			EXPECT_EQ(r.err, c.err);
			continue;
		}
		EXPECT_NE(r.err.find("Usage: "), std::string::npos) << r.err;
		EXPECT_NE(r.err.find("\n\t\t\t(can be used more than once)\n -M <r|t>\t\t(for "
		                     "monitor): only capture received or transmitted traffic\n"),
		          std::string::npos)
		        << r.err;
	}
}

TEST(BusDaemon, BadCommandLineShowsTheUsage)
{
	Process d;
	ASSERT_TRUE(d.start({bin("platform/ubus/ubusd"), "-Z"}));
	EXPECT_EQ(exit_code(d.wait_exit(std::chrono::milliseconds(5000))), 1);
	EXPECT_NE(d.drain_stderr().find(
	                  "Options: \n  -A <path>:\t\tSet the path to ACL files\n"
	                  "  -s <socket>:\t\tSet the unix domain socket to listen on\n"),
	          std::string::npos);
}
