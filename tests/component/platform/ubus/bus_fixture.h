// Fixture: our bus daemon on a private socket, the peer process with object
// "test", and this process as a second client on the event loop.
#pragma once

#include "bus_harness.h"

#include <gtest/gtest.h>
extern "C" {
#include <libubox/blobmsg_json.h>
}

#include <string>
#include <vector>

namespace bus_test
{

// Gives a test a live bus: SetUp starts the daemon, then the peer, then connects this process, and
// TearDown ends them with the daemon last. Messages are handled as JSON text both ways, through
// json() for requests and to_json() for replies. Collected gathers the results of an asynchronous
// call while the test runs the event loop.
inline std::string to_json(blob_attr *msg)
{
	char *s = blobmsg_format_json(msg, true);
	std::string r = s ? s : "";
	free(s);
	return r;
}

class BusFixture : public ::testing::Test
{
      protected:
	TempDir dir;
	Bus daemon;
	Process peer;
	ubus_context *ctx = nullptr;
	blob_buf b = {};

	void SetUp() override
	{
		ASSERT_FALSE(dir.path().empty());
		ASSERT_TRUE(daemon.start(dir.path()));
		start_peer();
		ctx = ubus_connect(daemon.socket().c_str());
		ASSERT_NE(ctx, nullptr);
		ubus_add_uloop(ctx);
	}

	void start_peer()
	{
		ASSERT_TRUE(peer.start(
		        {bin("tests/component/platform/ubus/bus_peer"), daemon.socket()}));
		// The 0 is the peer's result of adding its object, so "test" can be looked up from here
		// on.
		ASSERT_EQ(peer.wait_ready().rfind("ready 0 ", 0), 0u);
	}

	void TearDown() override
	{
		if (ctx)
			ubus_free(ctx);
		blob_buf_free(&b);
		uloop_done();
		(void)peer.stop(SIGTERM);
		const lv::StopReport r = daemon.stop();
		EXPECT_TRUE(r.clean()) << "ubusd: " << r;
		EXPECT_FALSE(can_connect(daemon.socket())) << "socket left behind";
	}

	// The result points into the shared buffer b, so the next call overwrites it. Null gives an
	// empty message.
	blob_attr *json(const char *s)
	{
		blob_buf_init(&b, 0);
		if (s) {
			EXPECT_TRUE(blobmsg_add_json_from_string(&b, s)) << s;
		}
		return b.head;
	}

	uint32_t test_id()
	{
		uint32_t id = 0;
		EXPECT_EQ(ubus_lookup_id(ctx, "test", &id), 0);
		return id;
	}
};

// Collects replies and the final status of an asynchronous call.
struct Collected {
	ubus_request req = {};
	std::vector<std::string> replies;
	int status = -1;
	bool done = false;
	bool data_after_done = false;

	static void data_cb(ubus_request *req, int, blob_attr *msg) noexcept
	{
		auto *c = static_cast<Collected *>(req->priv);
		if (c->done)
			c->data_after_done = true;
		c->replies.push_back(to_json(msg));
	}
	static void complete_cb(ubus_request *req, int ret) noexcept
	{
		auto *c = static_cast<Collected *>(req->priv);
		c->status = ret;
		c->done = true;
	}
	// The request keeps a pointer to this object, which must therefore stay in place until the
	// call completes.
	void arm(ubus_context *ctx)
	{
		req.data_cb = data_cb;
		req.complete_cb = complete_cb;
		req.priv = this;
		ubus_complete_request_async(ctx, &req);
	}
};

} // namespace bus_test
