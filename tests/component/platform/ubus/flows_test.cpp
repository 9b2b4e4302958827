// Two clients through our bus daemon: objects, lookups, calls, events and
// notifications, each observed on the other side of a real connection.
#include "bus_fixture.h"

#include <pwd.h>
#include <sys/stat.h>

using namespace bus_test;

using namespace std::chrono_literals;

namespace
{

// Each match appends its path, while signature and id hold only the last one reported. That is
// enough here because no pattern in the test matches more than one object.
struct LookupSeen {
	std::vector<std::string> paths;
	std::string signature;
	uint32_t id = 0;
};

void lookup_cb(ubus_context *, ubus_object_data *obj, void *priv) noexcept
{
	auto *seen = static_cast<LookupSeen *>(priv);
	seen->paths.push_back(obj->path);
	seen->id = obj->id;
	seen->signature = obj->signature ? to_json(obj->signature) : "";
}

// The request's priv must point at a vector of strings. Replies are appended as they arrive, so
// comparing the whole vector checks their order as well as their content.
void data_cb(ubus_request *req, int, blob_attr *msg) noexcept
{
	static_cast<std::vector<std::string> *>(req->priv)->push_back(to_json(msg));
}

} // namespace

TEST_F(BusFixture, LookupReportsPathsAndSignature)
{
	// The numbers are blobmsg type codes: 5 is a 32-bit integer, 3 a string. The text is compared
	// as a whole, so the order of methods and arguments counts too.
	const char *sig = "{\"echo\":{\"id\":5,\"name\":3},\"multi\":{},\"status\":{\"code\":5},"
	                  "\"defer\":{},\"hang\":{},\"fdinfo\":{\"tag\":3},\"pipe\":{}}";
	// A star is a wildcard only at the end: "te*" finds "test", while "t*st" is taken literally
	// and finds nothing. A null path lists everything, but an empty one is an invalid argument.
	struct {
		const char *path;
		int status;
		size_t found;
	} cases[] = {
	        {"test", 0, 1}, {"te*", 0, 1}, {"*", 0, 1}, {nullptr, 0, 1},
	        {"tes", 4, 0},  {"x*", 4, 0},  {"", 2, 0},  {"t*st", 4, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.path ? c.path : "(all)");
		LookupSeen seen;
		EXPECT_EQ(ubus_lookup(ctx, c.path, lookup_cb, &seen), c.status);
		// This has to stop the test on a mismatch, because paths[0] is read next and would not
		// exist after an empty result.
		ASSERT_EQ(seen.paths.size(), c.found);
		if (c.found) {
			EXPECT_EQ(seen.paths[0], "test");
			EXPECT_EQ(seen.signature, sig);
			// Ids below 1024 are reserved for the bus's own objects, so a client's object must lie
			// at or above that.
			EXPECT_GE(seen.id, 1024u);
		}
	}
	// The 7 is a marker: a failed lookup must leave the caller's variable as it was.
	uint32_t id = 7;
	EXPECT_EQ(ubus_lookup_id(ctx, "nosuch", &id), UBUS_STATUS_NOT_FOUND);
	EXPECT_EQ(id, 7u);
}

TEST_F(BusFixture, SyncCallGetsEveryReplyThenStatus)
{
	// The "echo" reply names the calling user, so the expected text is built from this process's
	// own uid, or from the plain number if the uid has no passwd entry.
	passwd *pw = getpwuid(getuid());
	std::string user = pw ? pw->pw_name : std::to_string(getuid());
	struct {
		const char *method;
		const char *args;
		int status;
		std::vector<std::string> replies;
	} cases[] = {
	        {"echo",
	         "{\"id\":5,\"name\":\"x\"}",
	         0,
	         {"{\"id\":5,\"name\":\"x\",\"user\":\"" + user + "\"}"}},
	        {"multi", nullptr, 0, {"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"}},
	        {"status", "{\"code\":6}", 6, {}},
	        {"status", nullptr, UBUS_STATUS_INVALID_ARGUMENT, {}},
	        {"nosuch", nullptr, UBUS_STATUS_METHOD_NOT_FOUND, {}},
	        {"defer", nullptr, 0, {"{\"late\":\"yes\"}"}},
	};
	uint32_t id = test_id();
	for (auto &c : cases) {
		SCOPED_TRACE(c.method);
		std::vector<std::string> got;
		EXPECT_EQ(ubus_invoke(ctx, id, c.method, json(c.args), data_cb, &got, 2000),
		          c.status);
		EXPECT_EQ(got, c.replies);
	}
	// An id that no object has gives NOT_FOUND, unlike an unknown method on an existing object,
	// which gives METHOD_NOT_FOUND in the table above.
	EXPECT_EQ(ubus_invoke(ctx, 0x12345678, "echo", nullptr, nullptr, nullptr, 2000),
	          UBUS_STATUS_NOT_FOUND);
}

TEST_F(BusFixture, AsyncCallDeliversRepliesFromTheLoop)
{
	uint32_t id = test_id();
	// The requests live inside these objects and the context refers to them while they are
	// pending, so they must outlast the loop runs below.
	Collected multi, deferred, aborted;

	ASSERT_EQ(ubus_invoke_async(ctx, id, "multi", nullptr, &multi.req), 0);
	multi.arm(ctx);
	ASSERT_EQ(ubus_invoke_async(ctx, id, "defer", nullptr, &deferred.req), 0);
	deferred.arm(ctx);
	ASSERT_EQ(ubus_invoke_async(ctx, id, "defer", nullptr, &aborted.req), 0);
	aborted.arm(ctx);
	// Aborting takes the request off the context without reporting completion. The peer still
	// answers it, and that late answer must find no taker, which the end of the test checks.
	ubus_abort_request(ctx, &aborted.req);

	ASSERT_TRUE(run_until([&] { return multi.done && deferred.done; }));
	EXPECT_EQ(multi.status, 0);
	EXPECT_EQ(multi.replies, (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"}));
	EXPECT_FALSE(multi.data_after_done);
	EXPECT_EQ(deferred.replies, std::vector<std::string>{"{\"late\":\"yes\"}"});
	// the peer answered the aborted call together with the deferred one, so
	// before any later call: once one is complete, nothing more can come
	Collected mark;
	ASSERT_EQ(ubus_invoke_async(ctx, id, "multi", nullptr, &mark.req), 0);
	mark.arm(ctx);
	ASSERT_TRUE(run_until([&] { return mark.done; }));
	EXPECT_FALSE(aborted.done);
	EXPECT_TRUE(aborted.replies.empty());
}

namespace
{

// The bus hands back only a pointer to ev, and container_of turns it into the surrounding Events.
// An instance must therefore stay at its address while its handler is registered.
struct Events {
	ubus_event_handler ev = {};
	std::vector<std::string> got;

	static void cb(ubus_context *, ubus_event_handler *ev, const char *type,
	               blob_attr *msg) noexcept
	{
		auto *self = container_of(ev, Events, ev);
		self->got.push_back(std::string(type) + " " + to_json(msg));
	}
	Events()
	{
		ev.cb = cb;
	}
};

} // namespace

TEST_F(BusFixture, EventsMatchExactAndPrefixPatternsButNeverLoopBack)
{
	Events mine;
	// One handler collects several patterns; registering it again adds a pattern and does not
	// replace the earlier one.
	ASSERT_EQ(ubus_register_event_handler(ctx, &mine.ev, "lv.*"), 0);
	ASSERT_EQ(ubus_register_event_handler(ctx, &mine.ev, "net.exact"), 0);
	// a second pattern matching the same event still delivers it once
	ASSERT_EQ(ubus_register_event_handler(ctx, &mine.ev, "lv.on*"), 0);
	EXPECT_EQ(ubus_register_event_handler(ctx, &mine.ev, ""), UBUS_STATUS_PERMISSION_DENIED);
	EXPECT_EQ(ubus_register_event_handler(ctx, &mine.ev, nullptr),
	          UBUS_STATUS_INVALID_ARGUMENT);
	peer.send("listen lv.*");
	ASSERT_EQ(peer.expect("listening"), "listening 0");

	// Three of the six get through. "lv.online" fits both "lv.*" and "lv.on*" but arrives once,
	// and "lv." fits the prefix with nothing after it. "lv" and "lvx" lack the dot, and
	// "net.exactly" is longer than the exact pattern.
	for (const char *name : {"lv.online", "lv", "lvx", "net.exact", "net.exactly", "lv."}) {
		peer.send(std::string("send ") + name + " {\"n\":1}");
		ASSERT_EQ(peer.expect("sent"), "sent 0");
	}
	// the bus keeps the order: once a last matching event is in, all are
	auto until_last = [&] {
		peer.send("send lv.last");
		EXPECT_EQ(peer.expect("sent"), "sent 0");
		EXPECT_TRUE(run_until(
		        [&] { return !mine.got.empty() && mine.got.back() == "lv.last {}"; }));
		// Drops the marker, so that got holds only the events under test.
		mine.got.pop_back();
	};
	until_last();
	EXPECT_EQ(mine.got, (std::vector<std::string>{"lv.online {\"n\":1}", "net.exact {\"n\":1}",
	                                              "lv. {\"n\":1}"}));

	// our own event reaches the peer but not our handler
	mine.got.clear();
	EXPECT_EQ(ubus_send_event(ctx, "lv.self", json("{\"me\":true}")), 0);
	EXPECT_EQ(peer.expect("event"), "event lv.self {\"me\":true}");
	// The peer sends the marker after it has seen "lv.self", so the daemon had already dealt with
	// our event. If it were looped back, it would be in got by now.
	until_last();
	EXPECT_TRUE(mine.got.empty());

	// Event names starting with "ubus." are kept for the daemon's own announcements, so a client
	// may not send them.
	EXPECT_EQ(ubus_send_event(ctx, "ubus.fake", json(nullptr)), UBUS_STATUS_PERMISSION_DENIED);
	EXPECT_EQ(ubus_send_event(ctx, "x", nullptr), UBUS_STATUS_INVALID_ARGUMENT);
}

TEST_F(BusFixture, ObjectAddAndRemoveAreAnnounced)
{
	Events sys;
	ASSERT_EQ(ubus_register_event_handler(ctx, &sys.ev, "ubus.object.*"), 0);
	// Must be read before the removal, since afterwards the name no longer leads to an id.
	uint32_t old_id = test_id();
	peer.send("remove");
	ASSERT_EQ(peer.expect("removed"), "removed 0");
	EXPECT_EQ(ubus_lookup_id(ctx, "test", nullptr), UBUS_STATUS_NOT_FOUND);
	peer.send("add");
	ASSERT_EQ(peer.expect("added"), "added 0");
	ASSERT_TRUE(run_until([&] { return sys.got.size() >= 2; }));
	uint32_t new_id = test_id();
	// Ids are unsigned, but the JSON text prints 32-bit integers as signed: an id of 0xFFFFFFFF
	// would appear as -1. The cast gives the expected text the same form.
	EXPECT_EQ(sys.got[0],
	          "ubus.object.remove {\"id\":" + std::to_string(static_cast<int32_t>(old_id)) +
	                  ",\"path\":\"test\"}");
	EXPECT_EQ(sys.got[1],
	          "ubus.object.add {\"id\":" + std::to_string(static_cast<int32_t>(new_id)) +
	                  ",\"path\":\"test\"}");
}

namespace
{

// Notifications arrive with a pointer to the ubus_object inside the subscriber, removals with the
// subscriber itself, so the two callbacks use different container_of paths. As with Events, an
// instance must not move while registered.
struct Sub {
	ubus_subscriber s = {};
	std::vector<std::string> got;
	std::vector<uint32_t> removed;

	static int cb(ubus_context *, ubus_object *obj, ubus_request_data *, const char *method,
	              blob_attr *msg) noexcept
	{
		auto *self = container_of(obj, Sub, s.obj);
		self->got.push_back(std::string(method) + " " + to_json(msg));
		// This status is the answer that the owner waits for when it notifies with a timeout.
		return 0;
	}
	static void remove_cb(ubus_context *, ubus_subscriber *s, uint32_t id) noexcept
	{
		container_of(s, Sub, s)->removed.push_back(id);
	}
	Sub()
	{
		s.cb = cb;
		s.remove_cb = remove_cb;
	}
};

} // namespace

TEST_F(BusFixture, SubscribersGetNotificationsAndOwnerSeesPresence)
{
	Sub sub;
	uint32_t id = test_id();
	// Registering comes first, because it puts the subscriber's own object on the bus and a
	// subscription needs that object's id.
	ASSERT_EQ(ubus_register_subscriber(ctx, &sub.s), 0);
	ASSERT_EQ(ubus_subscribe(ctx, &sub.s, id), 0);
	EXPECT_EQ(peer.expect("subscribers"), "subscribers 1");

	peer.send("notify lv.change {\"state\":\"ONLINE\"}");
	EXPECT_EQ(peer.expect("notified"), "notified 0");
	ASSERT_TRUE(run_until([&] { return sub.got.size() == 1; }));
	EXPECT_EQ(sub.got[0], "lv.change {\"state\":\"ONLINE\"}");

	// with a timeout the owner waits for every subscriber's answer, which
	// this process gives from its loop
	peer.send("notify_wait lv.change {\"state\":\"OFFLINE\"}");
	// The loop has to run before the peer's line is awaited. Blocking in expect first would keep
	// this process from answering, and the owner would wait until its timeout.
	ASSERT_TRUE(run_until([&] { return sub.got.size() == 2; }));
	EXPECT_EQ(peer.expect("notified"), "notified 0");

	ASSERT_EQ(ubus_unsubscribe(ctx, &sub.s, id), 0);
	EXPECT_EQ(peer.expect("subscribers"), "subscribers 0");
	EXPECT_EQ(ubus_unsubscribe(ctx, &sub.s, id), UBUS_STATUS_NOT_FOUND);

	// the watched object going away ends the subscription
	ASSERT_EQ(ubus_subscribe(ctx, &sub.s, id), 0);
	EXPECT_EQ(peer.expect("subscribers"), "subscribers 1");
	peer.send("remove");
	ASSERT_TRUE(run_until([&] { return !sub.removed.empty(); }));
	EXPECT_EQ(sub.removed, std::vector<uint32_t>{id});
	// The old id died with the object, so subscribing to it again finds nothing.
	EXPECT_EQ(ubus_subscribe(ctx, &sub.s, id), UBUS_STATUS_NOT_FOUND);
}

namespace
{

// A global because the callback has no private pointer to count through; the test resets it before
// use.
int own_calls;
int own_cb(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) noexcept
{
	own_calls++;
	return 0;
}
const ubus_method own_methods[] = {UBUS_METHOD_NOARG("ping", own_cb)};
ubus_object_type own_type = UBUS_OBJECT_TYPE("own", own_methods);

} // namespace

TEST_F(BusFixture, SyncCallToOwnObjectTimesOutAndRunsAfterwards)
{
	ubus_object obj = {};
	obj.name = "own";
	obj.type = &own_type;
	obj.methods = own_methods;
	obj.n_methods = ARRAY_SIZE(own_methods);
	ASSERT_EQ(ubus_add_object(ctx, &obj), 0);
	own_calls = 0;
	// The caller would have to answer its own call, but calls that arrive during a synchronous
	// wait are put aside. So the full 200 ms pass, own_calls stays 0, and the handler runs only
	// once the loop does.
	EXPECT_EQ(ubus_invoke(ctx, obj.id, "ping", nullptr, nullptr, nullptr, 200),
	          UBUS_STATUS_TIMEOUT);
	EXPECT_EQ(own_calls, 0);
	ASSERT_TRUE(run_until([] { return own_calls == 1; }));

	Sub self;
	ASSERT_EQ(ubus_register_subscriber(ctx, &self.s), 0);
	// A client may not subscribe to an object of its own.
	EXPECT_EQ(ubus_subscribe(ctx, &self.s, obj.id), UBUS_STATUS_INVALID_ARGUMENT);
	EXPECT_EQ(ubus_remove_object(ctx, &obj), 0);
	// Removal clears the id, which is why the second attempt reports NOT_FOUND.
	EXPECT_EQ(obj.id, 0u);
	EXPECT_EQ(ubus_remove_object(ctx, &obj), UBUS_STATUS_NOT_FOUND);
}

namespace
{

// Checks both directions in one call: "hi" goes into the descriptor the caller sent, and the read
// end of a new pipe holding "back" returns with the status. If no descriptor came along, the error
// status makes the test fail.
int fd_cb(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
          blob_attr *) noexcept
{
	int in = ubus_request_get_caller_fd(req);
	if (in < 0 || write(in, "hi", 2) != 2)
		return UBUS_STATUS_UNKNOWN_ERROR;
	close(in);
	int p[2];
	// Four bytes fit in the pipe's buffer, so the write does not block although nobody is reading
	// yet.
	if (pipe(p) != 0 || write(p[1], "back", 4) != 4)
		return UBUS_STATUS_UNKNOWN_ERROR;
	// With the write end closed, the reader gets "back" and then end of file.
	close(p[1]);
	// From here the library owns the read end, so it is not closed in this function.
	ubus_request_set_fd(ctx, req, p[0]);
	return 0;
}
const ubus_method fd_methods[] = {UBUS_METHOD_NOARG("fd", fd_cb)};
ubus_object_type fd_type = UBUS_OBJECT_TYPE("fd", fd_methods);

struct FdSeen {
	std::string back;
	// Ubus statuses start at 0, so -1 means not completed yet, and the test waits for a value of
	// at least 0.
	int status = -1;
	static void on_fd(ubus_request *req, int fd) noexcept
	{
		char buf[16] = {};
		ssize_t n = read(fd, buf, sizeof(buf) - 1);
		if (n > 0)
			static_cast<FdSeen *>(req->priv)->back.assign(buf, static_cast<size_t>(n));
		// The callback owns the descriptor it is given, so it has to close it.
		close(fd);
	}
	static void done(ubus_request *req, int ret) noexcept
	{
		static_cast<FdSeen *>(req->priv)->status = ret;
	}
};

} // namespace

TEST_F(BusFixture, DescriptorsTravelWithCallAndStatus)
{
	ubus_object obj = {};
	obj.name = "fd";
	obj.type = &fd_type;
	obj.methods = fd_methods;
	obj.n_methods = ARRAY_SIZE(fd_methods);
	ASSERT_EQ(ubus_add_object(ctx, &obj), 0);
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	// Left unset because the invoke call below fills it in. The callbacks must therefore be stored
	// after that call; no answer is missed, as none is read before the loop runs.
	ubus_request req;
	FdSeen seen;
	// the library closes its copy of the write end once sent
	ASSERT_EQ(ubus_invoke_async_fd(ctx, obj.id, "fd", nullptr, &req, p[1]), 0);
	req.fd_cb = FdSeen::on_fd;
	req.complete_cb = FdSeen::done;
	req.priv = &seen;
	// Puts the request on the context's pending list, where incoming replies are matched to it.
	// Caller and owner share this context, so a synchronous wait would time out as it does for the
	// "own" object.
	ubus_complete_request_async(ctx, &req);
	ASSERT_TRUE(run_until([&] { return seen.status >= 0; }));
	EXPECT_EQ(seen.status, 0);
	EXPECT_EQ(seen.back, "back");
	char buf[8] = {};
	// Does not block: status 0 means the handler has already written its two bytes. The zeroed
	// buffer ends the string for the comparison below.
	EXPECT_EQ(read(p[0], buf, sizeof(buf)), 2);
	EXPECT_STREQ(buf, "hi");
	close(p[0]);
}

namespace
{

bool want_test(ubus_context *, ubus_subscriber *, const char *path) noexcept
{
	return !strcmp(path, "test");
}

} // namespace

TEST_F(BusFixture, AutoSubscriberFollowsObjectsAsTheyAppear)
{
	Sub sub;
	// Has to be set before registering, because that is when existing objects are offered to it.
	// The first "subscribers 1" comes without the loop having run.
	sub.s.new_obj_cb = want_test;
	ASSERT_EQ(ubus_register_subscriber(ctx, &sub.s), 0);
	// the object that already exists
	EXPECT_EQ(peer.expect("subscribers"), "subscribers 1");
	peer.send("remove");
	ASSERT_TRUE(run_until([&] { return !sub.removed.empty(); }));
	// and the one that comes back, which this process learns in its loop
	peer.send("add");
	std::string line;
	// The new subscription is made from this process's loop, so the peer's output is polled for 1
	// ms at a time between loop turns. Lines that do not start with "subscribers", such as the
	// answer to "add", are passed over.
	ASSERT_TRUE(run_until([&] {
		line = peer.line(std::chrono::milliseconds(1));
		return line.rfind("subscribers", 0) == 0;
	}));
	EXPECT_EQ(line, "subscribers 1");
	peer.send("notify lv.change {\"n\":2}");
	ASSERT_TRUE(run_until([&] { return !sub.got.empty(); }));
	EXPECT_EQ(sub.got[0], "lv.change {\"n\":2}");
	EXPECT_EQ(ubus_unregister_subscriber(ctx, &sub.s), 0);
	EXPECT_EQ(peer.expect("subscribers"), "subscribers 0");
}

// A monitor sees everybody's traffic: only a client with uid and gid 0 may start one.
TEST_F(BusFixture, MonitorIsForRootOnly)
{
	EXPECT_EQ(ubus_monitor_start(ctx), 0);
	EXPECT_EQ(ubus_monitor_stop(ctx), 0);
	if (getuid() != 0)
		GTEST_SKIP() << "acting as another user needs root";
	// The children run under other ids and must be able to pass through the directory to reach the
	// socket.
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	// In each case just one of the two ids is not 0, which shows that either one alone is enough
	// to be refused.
	struct {
		uid_t uid;
		gid_t gid;
	} cases[] = {{65534, 0}, {0, 65534}};
	for (auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid));
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			// The group is changed first, since a process that has given up uid 0 may no longer
			// change its gid.
			if (setgid(c.gid) != 0 || setuid(c.uid) != 0)
				_exit(100);
			// The child needs a connection of its own: the kernel records a peer's ids when it
			// connects, so the inherited ctx would still count as the parent's.
			ubus_context *other = ubus_connect(daemon.socket().c_str());
			// _exit skips the destructors and exit handlers inherited from the parent, which could
			// otherwise tear down the fixture's processes. 100 and 101 mark a failed setup and lie
			// outside the ubus statuses.
			_exit(other ? ubus_monitor_start(other) : 101);
		}
		int st = 0;
		ASSERT_EQ(waitpid(pid, &st, 0), pid);
		ASSERT_TRUE(WIFEXITED(st));
		EXPECT_EQ(WEXITSTATUS(st), UBUS_STATUS_PERMISSION_DENIED);
	}
}
