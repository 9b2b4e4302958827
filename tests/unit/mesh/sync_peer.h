#pragma once

/* A real bus for the messengers: our ubusd in a child process, one
 * connection for the messenger under test, and a second one in the role of
 * the sync daemon, whose test object "sync" records every call and answers
 * as the test tells it. Time is the test clock's; bus traffic is waited for
 * with real-time bounds. */

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "process.h"

#include <csignal>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <libubus.h>
extern "C" {
#include <libubox/blobmsg_json.h>
}
#include "platform/testing/lv_test_clock.h"

namespace mesh_test
{

inline std::string to_json(const struct blob_attr *msg)
{
	if (!msg)
		return "";
	char *s = blobmsg_format_json(const_cast<struct blob_attr *>(msg), true);
	std::string out = s ? s : "";
	free(s);
	return out;
}

inline int64_t real_ms()
{
	struct timespec ts = {};
	clock_gettime(CLOCK_BOOTTIME, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* Serves the loop (without moving the test clock) until done() or 5 s of
 * real time. */
inline bool serve_until(const std::function<bool()> &done, int64_t limit_ms = 5000)
{
	int64_t end = real_ms() + limit_ms;
	for (;;) {
		lv_test_clock_run_due();
		if (done())
			return true;
		if (real_ms() > end)
			return false;
		usleep(500);
	}
}

/* What "sync" does with the next calls. */
enum class sync_mode {
	reply,  /* the data in answer (if any), then status */
	silent, /* never answers */
};

struct sync_call_seen {
	std::string method;
	std::vector<uint8_t> bytes; /* the call's message, header included */
	std::string json;
};

class sync_peer
{
      public:
	sync_mode mode = sync_mode::reply;
	std::string answer; /* JSON of the data answered, "" for none */
	int status = 0;
	std::vector<sync_call_seen> calls;

	bool add(struct ubus_context *ctx)
	{
		ctx_ = ctx;
		current = this;
		object_ = {};
		object_.name = "sync";
		object_.type = &type_;
		object_.methods = k_methods;
		object_.n_methods = 2;
		return ubus_add_object(ctx, &object_) == 0;
	}
	void remove()
	{
		if (object_.id)
			(void)ubus_remove_object(ctx_, &object_);
	}
	/* answers the calls parked in silent mode */
	void answer_parked()
	{
		for (auto &d : parked_) {
			blob_buf_init(&buf_, 0);
			(void)ubus_send_reply(ctx_, &d, buf_.head);
			ubus_complete_deferred_request(ctx_, &d, 0);
		}
		parked_.clear();
	}
	~sync_peer()
	{
		blob_buf_free(&buf_);
	}

      private:
	static int handle(struct ubus_context *ctx, struct ubus_object *obj,
	                  struct ubus_request_data *req, const char *method, struct blob_attr *msg)
	{
		(void)obj;
		sync_peer *self = current;
		sync_call_seen seen;
		seen.method = method;
		auto *p = reinterpret_cast<const uint8_t *>(msg);
		seen.bytes.assign(p, p + blob_raw_len(msg));
		seen.json = to_json(msg);
		self->calls.push_back(seen);
		if (self->mode == sync_mode::silent) {
			self->parked_.emplace_back();
			ubus_defer_request(ctx, req, &self->parked_.back());
			return 0;
		}
		if (!self->answer.empty()) {
			blob_buf_init(&self->buf_, 0);
			blobmsg_add_json_from_string(&self->buf_, self->answer.c_str());
			(void)ubus_send_reply(ctx, req, self->buf_.head);
		}
		return self->status;
	}
	static constexpr struct ubus_method k_methods[] = {
	        UBUS_METHOD_NOARG("send", handle),
	        UBUS_METHOD_NOARG("request", handle),
	};
	struct ubus_object_type type_ = UBUS_OBJECT_TYPE("sync", k_methods);
	struct ubus_object object_ = {};
	struct ubus_context *ctx_ = nullptr;
	struct blob_buf buf_ = {};
	std::deque<struct ubus_request_data> parked_;
	static inline sync_peer *current;
};

/* Result of a call made from the peer's side. */
struct call_result {
	bool done = false;
	int status = -1;
	std::string reply;
};

class bus_fixture : public testing::Test
{
      protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/lv-mesh-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		ASSERT_TRUE(bus_.start(dir_)) << "ubusd did not come up";
		const std::string &sock = bus_.socket();
		uloop_init();
		ctx_ = ubus_connect(sock.c_str());
		ASSERT_NE(ctx_, nullptr);
		peer_ctx_ = ubus_connect(sock.c_str());
		ASSERT_NE(peer_ctx_, nullptr);
		ubus_add_uloop(ctx_);
		ubus_add_uloop(peer_ctx_);
		lv_test_clock_start();
	}
	void TearDown() override
	{
		lv_test_clock_stop();
		blob_buf_free(&args_);
		if (peer_ctx_)
			ubus_free(peer_ctx_);
		if (ctx_)
			ubus_free(ctx_);
		const lv::StopReport r = bus_.stop();
		EXPECT_TRUE(r.clean()) << "ubusd: " << r;
		uloop_done();
		std::filesystem::remove_all(dir_);
	}

	uint32_t lookup(const char *name)
	{
		uint32_t id = 0;
		return ubus_lookup_id(peer_ctx_, name, &id) == 0 ? id : 0;
	}
	/* Calls a method of "lv.inet" as the sync daemon does, without blocking
	 * the loop that serves the messenger. */
	call_result call_inet(const char *method, const std::string &json = "{}")
	{
		call_result res;
		struct ubus_request req = {};
		blob_buf_init(&args_, 0);
		blobmsg_add_json_from_string(&args_, json.c_str());
		if (ubus_invoke_async(peer_ctx_, lookup("lv.inet"), method, args_.head, &req) != 0)
			return res;
		req.priv = &res;
		req.data_cb = [](struct ubus_request *r, int, struct blob_attr *msg) {
			static_cast<call_result *>(r->priv)->reply = to_json(msg);
		};
		req.complete_cb = [](struct ubus_request *r, int status) {
			auto *cr = static_cast<call_result *>(r->priv);
			cr->status = status;
			cr->done = true;
		};
		ubus_complete_request_async(peer_ctx_, &req);
		if (!serve_until([&] { return res.done; }))
			ubus_abort_request(peer_ctx_, &req);
		return res;
	}

	std::string dir_;
	lv::Bus bus_;
	struct ubus_context *ctx_ = nullptr;
	struct ubus_context *peer_ctx_ = nullptr;
	struct blob_buf args_ = {};
};

/* What the owner of a messenger was told. */
struct owner_log {
	bool online = false; /* answer of get_inet */
	std::vector<std::string> events;

	static bool get_inet(void *o)
	{
		return static_cast<owner_log *>(o)->online;
	}
	static void set_inet(void *o, bool up)
	{
		static_cast<owner_log *>(o)->events.push_back(up ? "set_inet up" : "set_inet down");
	}
	static void request_done(void *o, int code)
	{
		static_cast<owner_log *>(o)->events.push_back("request_done " +
		                                              std::to_string(code));
	}
	static void notify_done(void *o, int code)
	{
		static_cast<owner_log *>(o)->events.push_back("notify_done " +
		                                              std::to_string(code));
	}
};

} // namespace mesh_test
