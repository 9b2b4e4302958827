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
