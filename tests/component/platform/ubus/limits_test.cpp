// Messages at the size limit, and what a caller hears when the daemon cannot
// pass its message on: always a status, never silence.
#include "bus_fixture.h"

#include <grp.h>
#include <pwd.h>

using namespace bus_test;

namespace
{

size_t attr_len(size_t payload)
{
	return (4 + payload + 3) & ~size_t(3);
}

// {"code":0,"s":<len bytes>} for the peer's "status" method, which answers 0.
blob_attr *padded_call(blob_buf *b, size_t len)
{
	blob_buf_init(b, 0);
	blobmsg_add_u32(b, "code", 0);
	std::string s(len, 'x');
	blobmsg_add_string(b, "s", s.c_str());
	return b->head;
}

// Body of the call as the daemon passes it on: OBJID, METHOD, USER, GROUP, DATA.
size_t forwarded_body(blob_attr *msg)
{
	passwd *pw = getpwuid(getuid());
	group *gr = getgrgid(getgid());
	std::string user = pw ? pw->pw_name : std::to_string(getuid());
	std::string grp = gr ? gr->gr_name : std::to_string(getgid());
	return 4 + attr_len(4) + attr_len(sizeof("status")) + attr_len(user.size() + 1) +
	       attr_len(grp.size() + 1) + attr_len(blob_len(msg));
}

} // namespace

// A call whose forwarded body is within the limit reaches the owner even when
// the frame with its header is a few bytes over; one that grows past the limit
// on the way is answered with INVALID_ARGUMENT instead of timing out.
TEST_F(BusFixture, CallsAtTheSizeLimitAreDeliveredOrRefusedAloud)
{
	uint32_t id = test_id();
	blob_buf big = {};
	size_t fit = 0;
	for (size_t len = UBUS_MAX_MSGLEN - 128; len < UBUS_MAX_MSGLEN; len++) {
		if (forwarded_body(padded_call(&big, len)) <= UBUS_MAX_MSGLEN)
			fit = len;
	}
	ASSERT_GT(fit, 0u);
	for (size_t len : {fit - 7, fit - 3, fit, fit + 1, fit + 4, fit + 8}) {
		SCOPED_TRACE(len);
		blob_attr *msg = padded_call(&big, len);
		int want = forwarded_body(msg) <= UBUS_MAX_MSGLEN ? UBUS_STATUS_OK
		                                                  : UBUS_STATUS_INVALID_ARGUMENT;
		EXPECT_EQ(ubus_invoke(ctx, id, "status", msg, nullptr, nullptr, 5000), want);
	}
	blob_buf_free(&big);
}

// An owner that does not read fills its queue: further calls to it are
// answered with NO_MEMORY at once, and the queued ones still complete.
TEST_F(BusFixture, CallsToAStalledOwnerAreRefusedWithAStatus)
{
	uint32_t id = test_id();
	constexpr int n = 24;
	Collected calls[n];
	blob_buf big = {};
	kill(peer.pid(), SIGSTOP);
	for (auto &c : calls) {
		ASSERT_EQ(ubus_invoke_async(ctx, id, "status", padded_call(&big, 100000), &c.req),
		          0);
		c.arm(ctx);
	}
	auto refused = [&] {
		int r = 0;
		for (auto &c : calls)
			r += c.status == UBUS_STATUS_NO_MEMORY;
		return r;
	};
	// 2.4 MB for a queue of 1 MiB and a socket buffer
	bool some_refused = run_until([&] { return refused() > 0; });
	kill(peer.pid(), SIGCONT);
	EXPECT_TRUE(some_refused);
	ASSERT_TRUE(run_until([&] {
		for (auto &c : calls)
			if (!c.done)
				return false;
		return true;
	}));
	int ok = 0;
	for (auto &c : calls) {
		EXPECT_TRUE(c.status == UBUS_STATUS_OK || c.status == UBUS_STATUS_NO_MEMORY)
		        << c.status;
		ok += c.status == UBUS_STATUS_OK;
	}
	EXPECT_GT(ok, 0);
	EXPECT_EQ(ok + refused(), n);
	blob_buf_free(&big);
}

namespace
{

// The raw contents of the last event or notification, with its name.
struct Arrived {
	ubus_event_handler ev = {};
	ubus_subscriber sub = {};
	std::string name, data;
	int count = 0;

	void take(const char *type, blob_attr *msg)
	{
		name = type;
		data.assign(static_cast<const char *>(blob_data(msg)), blob_len(msg));
		count++;
	}
	static void event_cb(ubus_context *, ubus_event_handler *ev, const char *type,
	                     blob_attr *msg) noexcept
	{
		container_of(ev, Arrived, ev)->take(type, msg);
	}
	static int notify_cb(ubus_context *, ubus_object *obj, ubus_request_data *,
	                     const char *type, blob_attr *msg) noexcept
	{
		container_of(obj, Arrived, sub.obj)->take(type, msg);
		return 0;
	}
	Arrived()
	{
		ev.cb = event_cb;
		sub.cb = notify_cb;
	}
};

int noop_cb(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) noexcept
{
	return 0;
}
const ubus_method big_methods[] = {UBUS_METHOD_NOARG("x", noop_cb)};
ubus_object_type big_type = UBUS_OBJECT_TYPE("big", big_methods);

} // namespace

// Whatever size an event or notification has, up to the largest message the
// sender may send, its listener gets it byte for byte: the daemon builds the
// delivery in a buffer that grows as the data is appended.
TEST_F(BusFixture, EventsAndNotificationsOfEverySizeArriveIntact)
{
	ubus_context *sender = ubus_connect(daemon.socket().c_str());
	ASSERT_NE(sender, nullptr);
	ubus_add_uloop(sender);
	Arrived got;
	ASSERT_EQ(ubus_register_event_handler(ctx, &got.ev, "big.*"), 0);
	ubus_object obj = {};
	obj.name = "big";
	obj.type = &big_type;
	obj.methods = big_methods;
	obj.n_methods = ARRAY_SIZE(big_methods);
	ASSERT_EQ(ubus_add_object(sender, &obj), 0);
	ASSERT_EQ(ubus_register_subscriber(ctx, &got.sub), 0);
	ASSERT_EQ(ubus_subscribe(ctx, &got.sub, obj.id), 0);

	blob_buf big = {};
	auto payload = [&](size_t len) {
		std::string s(len, '\0');
		for (size_t i = 0; i < len; i++)
			s[i] = static_cast<char>('a' + i % 26);
		blob_buf_init(&big, 0);
		blobmsg_add_string(&big, "s", s.c_str());
		return big.head;
	};
	// the largest string an event may carry: the library refuses one more
	size_t max = UBUS_MAX_MSGLEN;
	while (max > 0 && ubus_send_event(sender, "big.x", payload(max)) != 0)
		max--;
	ASSERT_GT(max, UBUS_MAX_MSGLEN - 128);
	ASSERT_TRUE(run_until([&] { return got.count == 1; }));
	got.count = 0;
	EXPECT_EQ(ubus_send_event(sender, "big.x", payload(max + 1)), UBUS_STATUS_INVALID_ARGUMENT);

	// every length across the first grow steps, then the ones around
	// powers of two up to the limit
	std::vector<size_t> sizes;
	for (size_t len = 0; len <= 1100; len++)
		sizes.push_back(len);
	for (size_t p = 2048; p < max; p *= 2)
		for (size_t len : {p - 9, p - 1, p, p + 3})
			sizes.push_back(len);
	sizes.push_back(100000);
	sizes.push_back(max);
	const std::string long_name = "big." + std::string(5000, 'n');
	for (size_t len : sizes) {
		SCOPED_TRACE(len);
		const char *name = len % 7 ? "big.x" : long_name.c_str();
		blob_attr *msg = payload(len);
		const std::string want(static_cast<const char *>(blob_data(msg)), blob_len(msg));
		int before = got.count;
		ASSERT_EQ(ubus_send_event(sender, name, msg), 0);
		ASSERT_TRUE(run_until([&] { return got.count > before; }, 2000));
		EXPECT_EQ(got.name, name);
		EXPECT_TRUE(got.data == want) << "event data differs";
		// a notification is passed on with the sender's names: not at the limit
		if (len % 5 || len > 100000)
			continue;
		before = got.count;
		ASSERT_EQ(ubus_notify(sender, &obj, name, msg, -1), 0);
		ASSERT_TRUE(run_until([&] { return got.count > before; }, 2000));
		EXPECT_EQ(got.name, name);
		EXPECT_TRUE(got.data == want) << "notification data differs";
	}
	blob_buf_free(&big);
	ubus_free(sender);
}
