// Access control of our bus daemon: clients running as other users (the CLI
// under setpriv, forked library clients) get exactly what the files in the
// daemon's -A directory grant them; root gets everything.
#include "bus_fixture.h"
#include "sandbox.h"

#include <fstream>
#include <grp.h>
#include <sys/stat.h>

using namespace bus_test;
using namespace std::chrono_literals;

namespace
{

int noop_cb(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) noexcept
{
	return 0;
}
const ubus_method two_methods[] = {UBUS_METHOD_NOARG("x", noop_cb),
                                   UBUS_METHOD_NOARG("y", noop_cb)};
ubus_object_type two_type = UBUS_OBJECT_TYPE("two", two_methods);

ubus_object two_object(const char *name)
{
	ubus_object o = {};
	o.name = name;
	o.type = &two_type;
	o.methods = two_methods;
	o.n_methods = ARRAY_SIZE(two_methods);
	return o;
}

// Who a client runs as: uid, gid and supplementary groups.
struct As {
	uid_t uid;
	gid_t gid;
	std::vector<gid_t> groups;
};
const As nobody = {65534, 65534, {}};

struct Sequence {
	ubus_event_handler ev = {};
	int last = 0;
	static void cb(ubus_context *, ubus_event_handler *ev, const char *,
	               blob_attr *msg) noexcept
	{
		const blobmsg_policy p = {.name = "sequence", .type = BLOBMSG_TYPE_INT32};
		blob_attr *a = nullptr;
		blobmsg_parse(&p, 1, &a, blob_data(msg), static_cast<unsigned>(blob_len(msg)));
		if (a)
			container_of(ev, Sequence, ev)->last = static_cast<int>(blobmsg_get_u32(a));
	}
	Sequence()
	{
		ev.cb = cb;
	}
};

class AclBus : public ::testing::Test
{
      protected:
	TempDir dir;
	std::string acl, sock;
	Process daemon, peer;
	ubus_context *ctx = nullptr;
	ubus_object other = two_object("other.obj"), hidden = two_object("hidden");
	Sequence seq;

	void SetUp() override
	{
		if (getuid() != 0)
			GTEST_SKIP() << "acting as other users needs root";
		ASSERT_FALSE(dir.path().empty());
		ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
		acl = dir.path() + "/acl";
		sock = dir.path() + "/ubus.sock";
		ASSERT_EQ(mkdir(acl.c_str(), 0755), 0);
	}

	// The daemon on the files written so far, the peer's object "test"
	// (echo, multi, status, ...) and root's "other.obj" and "hidden" (x, y).
	void start()
	{
		ASSERT_TRUE(daemon.start({bin("platform/ubus/ubusd"), "-s", sock, "-A", acl}));
		ASSERT_TRUE(lv::wait_until(5s, [&] { return can_connect(sock); }));
		ASSERT_TRUE(peer.start({bin("tests/component/platform/ubus/bus_peer"), sock}));
		ASSERT_EQ(peer.wait_ready().rfind("ready 0 ", 0), 0u);
		ctx = ubus_connect(sock.c_str());
		ASSERT_NE(ctx, nullptr);
		ubus_add_uloop(ctx);
		ASSERT_EQ(ubus_add_object(ctx, &other), 0);
		ASSERT_EQ(ubus_add_object(ctx, &hidden), 0);
		ASSERT_EQ(ubus_register_event_handler(ctx, &seq.ev, "ubus.acl.sequence"), 0);
	}

	void TearDown() override
	{
		if (ctx)
			ubus_free(ctx);
		uloop_done();
		(void)peer.stop(SIGTERM);
		const lv::StopReport r = daemon.stop();
		if (r.end != lv::StopReport::End::not_started) {
			EXPECT_TRUE(r.clean()) << "ubusd: " << r << "\n" << daemon.drain_stderr();
		}
	}

	void write_file(const std::string &name, const std::string &text, mode_t mode = 0644)
	{
		const std::string tmp = acl + "/.tmp";
		{
			std::ofstream f(tmp);
			f << text;
		}
		ASSERT_EQ(chmod(tmp.c_str(), mode), 0);
		ASSERT_EQ(rename(tmp.c_str(), (acl + "/" + name).c_str()), 0);
	}

	// SIGHUP, then the daemon's word that it read the files again.
	void reload(int want_seq)
	{
		ASSERT_EQ(kill(daemon.pid(), SIGHUP), 0);
		ASSERT_TRUE(run_until([&] { return seq.last == want_seq; })) << seq.last;
	}

	CliResult cli_as(const As &as, std::vector<std::string> args)
	{
		std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid",
		                                 std::to_string(as.uid), "--regid",
		                                 std::to_string(as.gid)};
		if (as.groups.empty()) {
			argv.push_back("--clear-groups");
		} else {
			std::string list;
			for (gid_t g : as.groups)
				list += (list.empty() ? "" : ",") + std::to_string(g);
			argv.insert(argv.end(), {"--groups", list});
		}
		argv.insert(argv.end(), {bin("platform/ubus/ubus"), "-s", sock});
		argv.insert(argv.end(), args.begin(), args.end());
		Process p;
		CliResult r = {-1, "", ""};
		if (!p.start(argv))
			return r;
		p.close_stdin();
		r.out = p.read_all(10s);
		r.status = exit_code(p.wait_exit(1s));
		r.err = p.drain_stderr();
		return r;
	}
};

const char *const nobody_rules = R"({
	"user": "nobody",
	"access": {
		"test": { "methods": [ "echo", 5, "hel*" ] },
		"other.*": { "methods": [ "*" ] },
		"hidden": { "tags": [ "t" ] }
	},
	"send": [ "ev.*" ],
	"listen": [ "ev.*" ],
	"subscribe": [ "test" ],
	"publish": [ "nob.*" ]
})";

} // namespace

TEST_F(AclBus, OtherUsersGetWhatTheFilesGrantAndRootEverything)
{
	write_file("nobody.json", nobody_rules);
	write_file("users.json",
	           R"({"group": "users", "access": {"test": {"methods": ["status"]}}})");
	// none of these count
	write_file("bad.json", "{bad");
	write_file("loose.json",
	           R"({"user": "nobody", "access": {"test": {"methods": ["multi"]}}})", 0664);
	write_file("rules.conf", R"({"user": "nobody", "send": ["*"]})");
	write_file("both.json", R"({"user": "root", "group": "nogroup", "send": ["*"]})");
	start();
	const std::string log = daemon.drain_stderr();
	EXPECT_NE(log.find("bad.json"), std::string::npos) << log;
	EXPECT_NE(log.find("loose.json"), std::string::npos) << log;

	const As in_users = {65534, 65534, {100}}, primary_users = {65534, 100, {}};
	// more groups than the daemon keeps: the first ones count
	As many_groups = {65534, 65534, {100}};
	for (gid_t g = 2000; g < 2070; g++)
		many_groups.groups.push_back(g);
	struct {
		As as;
		std::vector<std::string> args;
		int status;
		std::string err;
	} cases[] = {
	        {nobody, {"call", "test", "echo", "{\"id\":1}"}, 0, ""},
	        {nobody,
	         {"call", "test", "multi"},
	         250,
	         "Command failed: ubus call test multi (Permission denied)\n"},
	        {nobody,
	         {"call", "test", "status", "{\"code\":0}"},
	         250,
	         "Command failed: ubus call test status {\"code\":0} (Permission denied)\n"},
	        {in_users, {"call", "test", "status", "{\"code\":0}"}, 0, ""},
	        {primary_users, {"call", "test", "status", "{\"code\":0}"}, 0, ""},
	        {many_groups, {"call", "test", "status", "{\"code\":0}"}, 0, ""},

	        // hidden from the lookup: the call goes nowhere
	        {nobody,
	         {"call", "hidden", "x"},
	         252,
	         "Command failed: ubus call hidden x (Not found)\n"},
	        {nobody, {"send", "ev.one"}, 0, ""},
	        {nobody, {"send", "other"}, 6, "Command failed: Permission denied\n"},
	        {nobody,
	         {"-t", "1", "listen", "ev*"},
	         255,
	         "Error while registering for event 'ev*': Permission denied\n"},
	        {nobody,
	         {"-t", "1", "subscribe", "hidden"},
	         255,
	         "Error while registering for event 'hidden': Not found\n"},
	        {nobody, {"monitor"}, 6, "Command failed: Permission denied\n"},
	        {{0, 65534, {}}, {"call", "test", "multi"}, 0, ""},
	};
	for (auto &c : cases) {
		std::string line = std::to_string(c.as.uid) + ":" + std::to_string(c.as.gid);
		for (auto &a : c.args)
			line += " " + a;
		SCOPED_TRACE(line);
		CliResult r = cli_as(c.as, c.args);
		EXPECT_EQ(r.status, c.status) << r.err;
		EXPECT_EQ(r.err, c.err);
	}
	// list shows what may be called
	CliResult r = cli_as(nobody, {"list"});
	EXPECT_EQ(r.out, "other.obj\ntest\n");
	r = cli_as(nobody, {"-v", "list", "other.*"});
	EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "\t\"x\":{}\n\t\"y\":{}\n");
	r = cli_as(nobody, {"-v", "list", "test"});
	EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
	          "\t\"echo\":{\"id\":\"Integer\",\"name\":\"String\"}\n");
	r = cli_as(nobody, {"call", "test", "echo", "{}"});
	EXPECT_NE(r.out.find("\"user\": \"nobody\""), std::string::npos) << r.out;
}

TEST_F(AclBus, AllowedListenerGetsEventsFromRoot)
{
	write_file("nobody.json", nobody_rules);
	start();
	Process listen;
	ASSERT_TRUE(listen.start({"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534",
	                          "--clear-groups", bin("platform/ubus/ubus"), "-s", sock, "-t",
	                          "10", "listen", "ev.*"}));
	// the listener registers asynchronously: send until it has seen one
	std::string line;
	for (int i = 0; i < 50 && line.empty(); i++) {
		blob_buf b = {};
		blob_buf_init(&b, 0);
		blobmsg_add_u32(&b, "k", 1);
		ASSERT_EQ(ubus_send_event(ctx, "ev.one", b.head), 0);
		blob_buf_free(&b);
		line = listen.line(100ms);
	}
	EXPECT_EQ(line, "{ \"ev.one\": {\"k\":1} }");
}

// What the library sees in a client running as nobody: publishing, and
// subscribing to named and anonymous objects.
TEST_F(AclBus, PublishAndSubscribeFollowTheFiles)
{
	write_file("nobody.json", nobody_rules);
	start();
	ubus_subscriber root_sub = {};
	ASSERT_EQ(ubus_register_subscriber(ctx, &root_sub), 0);
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		close(p[0]);
		if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
			_exit(100);
		ubus_context *c = ubus_connect(sock.c_str());
		if (!c)
			_exit(101);
		ubus_object mine = two_object("nob.x"), theirs = two_object("other.mine");
		ubus_subscriber sub = {};
		uint32_t test_id = 0, other_id = 0;
		int got[] = {
		        ubus_add_object(c, &mine),
		        ubus_add_object(c, &theirs),
		        ubus_register_subscriber(c, &sub),
		        ubus_lookup_id(c, "test", &test_id),
		        ubus_subscribe(c, &sub, test_id),
		        ubus_lookup_id(c, "other.obj", &other_id),
		        ubus_subscribe(c, &sub, other_id),
		        // root's own anonymous object: another user, another group
		        ubus_subscribe(c, &sub, root_sub.obj.id),
		};
		_exit(write(p[1], got, sizeof(got)) == sizeof(got) ? 0 : 102);
	}
	close(p[1]);
	int got[8] = {};
	ASSERT_EQ(read(p[0], got, sizeof(got)), static_cast<ssize_t>(sizeof(got)));
	close(p[0]);
	int st = 0;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	EXPECT_EQ(std::vector<int>(got, got + 8),
	          (std::vector<int>{0, UBUS_STATUS_INVALID_ARGUMENT, 0, 0, 0, 0,
	                            UBUS_STATUS_NOT_FOUND, UBUS_STATUS_NOT_FOUND}));
}

// SIGHUP reads the files again: a changed file's rules replace its old ones,
// one that no longer parses or is gone takes its rules with it.
TEST_F(AclBus, HangupReadsTheFilesAgain)
{
	write_file("nobody.json",
	           R"({"user": "nobody", "access": {"test": {"methods": ["echo"]}}})");
	start();
	auto call = [&](const char *method) {
		return cli_as(nobody, {"call", "test", method}).status;
	};
	EXPECT_EQ(call("echo"), 0);
	EXPECT_EQ(call("multi"), 250);

	write_file("nobody.json",
	           R"({"user": "nobody", "access": {"test": {"methods": ["multi"]}}})");
	reload(2);
	EXPECT_EQ(call("echo"), 250);
	EXPECT_EQ(call("multi"), 0);

	// nothing of test may be called: it is not even found
	write_file("nobody.json", "{bad");
	reload(3);
	EXPECT_EQ(call("multi"), 252);

	write_file("nobody.json",
	           R"({"user": "nobody", "access": {"test": {"methods": ["multi"]}}})");
	reload(4);
	EXPECT_EQ(call("multi"), 0);
	// no file left: no rules left, nothing for nobody
	ASSERT_EQ(unlink((acl + "/nobody.json").c_str()), 0);
	reload(5);
	EXPECT_EQ(call("multi"), 252);
	CliResult r = cli_as(nobody, {"list"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	r = cli_as(nobody, {"send", "ev.one"});
	EXPECT_EQ(r.status, UBUS_STATUS_PERMISSION_DENIED);
}

// A service asks the ACL object which extra settings the files give others on
// its objects.
TEST_F(AclBus, QueryListsTheSettingsOnTheCallersObjects)
{
	write_file("nobody.json", R"({"user": "nobody", "access": {
		"other.*": {"methods": ["x"], "acl": {"level": 2}},
		"test": {"methods": ["echo"], "acl": {"level": 1}},
		"hidden": {"methods": ["x"]}}})");
	start();
	std::vector<std::string> got;
	auto cb = [](ubus_request *req, int, blob_attr *msg) noexcept {
		static_cast<std::vector<std::string> *>(req->priv)->push_back(to_json(msg));
	};
	ASSERT_EQ(ubus_invoke(ctx, UBUS_SYSTEM_OBJECT_ACL, "query", nullptr, cb, &got, 2000), 0);
	EXPECT_EQ(got, std::vector<std::string>{"{\"seq\":1,\"acl\":[{\"obj\":\"other.obj\","
	                                        "\"user\":\"nobody\",\"acl\":{\"level\":2}}]}"});
}
