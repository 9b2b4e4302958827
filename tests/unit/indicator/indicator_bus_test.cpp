/* The Indicator on a real bus: our ubusd in a child process, the Indicator on
 * one connection, and a second connection in the role of the other processes
 * of the node (subscriber of "lv", caller of its methods, provider of the
 * LED object). */

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <led.h>
#include <libubus.h>
extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "core/container_of.h"
#include "core/log.h"
#include "core/lv_main_impl.h"
#include "indicator/indicator.h"
#include "indicator/indicator_impl.h"
#include "mesh/tipc_messenger.h"
#include "process.h"
#include "unit/core/capture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{

std::string to_json(struct blob_attr *msg)
{
	char *s = blobmsg_format_json(msg, true);
	std::string out = s ? s : "";
	free(s);
	return out;
}

bool spin_until(const std::function<bool()> &done, std::chrono::milliseconds limit = 2s)
{
	auto end = std::chrono::steady_clock::now() + limit;
	while (!done()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		uloop_run_timeout(10);
	}
	return true;
}

/* What the other side of the bus saw. */
struct peer {
	struct ubus_subscriber sub = {};
	std::vector<std::string> notes; /* "type json" */
	struct ubus_object led = {};
	std::vector<std::string> led_calls;
};
peer *g_peer;

int on_notify(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
              const char *method, struct blob_attr *msg)
{
	g_peer->notes.push_back(std::string(method) + " " + to_json(msg));
	return 0;
}

int on_led(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
           const char *method, struct blob_attr *msg)
{
	g_peer->led_calls.push_back(std::string(method) + " " + to_json(msg));
	return 0;
}

/* A driver that never answers. */
struct ubus_request_data g_parked;
int on_led_silent(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                  const char *method, struct blob_attr *msg)
{
	on_led(ctx, obj, req, method, msg);
	ubus_defer_request(ctx, req, &g_parked);
	return 0;
}

const struct ubus_method k_led_methods[] = {UBUS_METHOD_NOARG("send_delay", on_led)};
const struct ubus_method k_led_silent_methods[] = {UBUS_METHOD_NOARG("send_delay", on_led_silent)};
struct ubus_object_type g_led_type = UBUS_OBJECT_TYPE("led", k_led_methods);
struct ubus_object_type g_led_silent_type = UBUS_OBJECT_TYPE("led", k_led_silent_methods);

struct call_result {
	bool done = false;
	int status = -1;
	std::string reply;
};

class IndicatorBusTest : public testing::Test
{
      protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/lv-indicator-bus-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		g_status_dir = dir_.c_str();
		g_led_conn = -1;
		g_online_written = -1;
		/* a type id is the last bus's: on a new bus it names no type, and
		 * an object added with it would be invisible to lookups */
		g_led_type.id = 0;
		g_led_silent_type.id = 0;
		start_bus();
		uloop_init();
		for (int i = 0; i < 200 && !ctx_; i++) {
			ctx_ = ubus_connect(sock_.c_str());
			if (!ctx_)
				usleep(10000);
		}
		ASSERT_NE(ctx_, nullptr);
		peer_ctx_ = ubus_connect(sock_.c_str());
		ASSERT_NE(peer_ctx_, nullptr);
		ubus_add_uloop(ctx_);
		ubus_add_uloop(peer_ctx_);
		g_peer = &peer_;
		peer_.sub.cb = on_notify;
		ASSERT_EQ(ubus_register_subscriber(peer_ctx_, &peer_.sub), 0);

		capture([&] { ind_ = indicator_alloc(); });
		ASSERT_NE(ind_, nullptr);
	}
	void TearDown() override
	{
		capture([&] { indicator_free(ind_); });
		(void)led_set_ubus(nullptr);
		blob_buf_free(&args_);
		if (peer_ctx_)
			ubus_free(peer_ctx_);
		if (ctx_)
			ubus_free(ctx_);
		stop_bus();
		uloop_done();
		g_status_dir = "/tmp";
		fs::remove_all(dir_);
	}

	void start_bus()
	{
		ASSERT_TRUE(bus_.start(dir_)) << "ubusd did not come up";
		sock_ = bus_.socket();
	}
	void stop_bus()
	{
		const lv::StopReport r = bus_.stop();
		EXPECT_TRUE(r.clean() || r.end == lv::StopReport::End::not_started)
		        << "ubusd: " << r;
	}
	int start()
	{
		int r = -1;
		capture([&] { r = indicator_start(ind_, ctx_, nullptr); });
		return r;
	}
	uint32_t lv_id()
	{
		uint32_t id = 0;
		return ubus_lookup_id(peer_ctx_, "lv", &id) == 0 ? id : 0;
	}
	void subscribe()
	{
		uint32_t id = lv_id();
		ASSERT_NE(id, 0u);
		ASSERT_EQ(ubus_subscribe(peer_ctx_, &peer_.sub, id), 0);
		/* the owner learns of its subscriber asynchronously */
		ASSERT_TRUE(spin_until([&] { return ind_->object.has_subscribers; }));
	}
	/* Calls a method of "lv" from the peer without blocking the loop that
	 * serves it. */
	call_result call(const char *method)
	{
		call_result res;
		struct ubus_request req = {};
		blob_buf_init(&args_, 0);
		if (ubus_invoke_async(peer_ctx_, lv_id(), method, args_.head, &req) != 0)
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
		if (!spin_until([&] { return res.done; }))
			ubus_abort_request(peer_ctx_, &req);
		return res;
	}
	void place(node_role role, int binding)
	{
		ind_->role = role;
		ind_->net_type = role;
		ind_->mode = MODE_ROUTER;
		ind_->binding = binding;
	}

	std::string dir_;
	std::string sock_;
	lv::Bus bus_;
	struct ubus_context *ctx_ = nullptr;
	struct ubus_context *peer_ctx_ = nullptr;
	struct blob_buf args_ = {};
	peer peer_;
	indicator *ind_ = nullptr;
};

TEST_F(IndicatorBusTest, StartAddsObjectAndStopRemovesIt)
{
	EXPECT_EQ(lv_id(), 0u);
	EXPECT_EQ(start(), 0);
	EXPECT_TRUE(indicator_running(ind_));
	EXPECT_NE(lv_id(), 0u);
	EXPECT_EQ(start(), 0); /* already running: nothing added twice */
	EXPECT_EQ(ind_->conn, 7u);

	capture([&] { indicator_stop(ind_); });
	capture([&] { indicator_stop(ind_); });
	EXPECT_FALSE(indicator_running(ind_));
	EXPECT_EQ(lv_id(), 0u);
	EXPECT_EQ(ind_->ctx, nullptr);

	/* a restart sets the start state again; the status file is written
	 * only when its value differs from the last one written */
	fs::path status = fs::path(dir_) / "is_online";
	EXPECT_TRUE(fs::exists(status));
	fs::remove(status);
	ind_->conn = 0;
	EXPECT_EQ(start(), 0);
	EXPECT_FALSE(fs::exists(status));
	EXPECT_EQ(g_online_written, 1);
	EXPECT_NE(lv_id(), 0u);
	EXPECT_EQ(ind_->conn, 7u);
	EXPECT_EQ(call("get").reply, "{\"status\":7,\"desc\":\"FAP.LOST\"}");
}

TEST_F(IndicatorBusTest, ChangesAreNotifiedOnce)
{
	ASSERT_EQ(start(), 0);
	subscribe();
	place(ROLE_FAP, BINDING_DONE);
	capture([&] {
		set_connectivity(ind_, 7); /* FAP: 7 -> 1 */
		set_connectivity(ind_, 1);
		set_connectivity(ind_, 1 | CONN_UNCERTAIN);
		set_connectivity(ind_, 0);
	});
	/* a later change as the mark: the bus keeps the order */
	capture([&] { set_connectivity(ind_, 1); });
	ASSERT_TRUE(spin_until([&] { return peer_.notes.size() >= 3; }));
	EXPECT_EQ(peer_.notes,
	          (std::vector<std::string>{"lv.change {\"status\":1}", "lv.change {\"status\":0}",
	                                    "lv.change {\"status\":1}"}));
	auto get = call("get");
	EXPECT_EQ(get.status, UBUS_STATUS_OK);
	EXPECT_EQ(get.reply, "{\"status\":1,\"desc\":\"OFFLINE\"}");
}

TEST_F(IndicatorBusTest, DebugDumpsInputs)
{
	ASSERT_EQ(start(), 0);
	place(ROLE_RE, BINDING_RE);
	ind_->mode = MODE_AP;
	ind_->net_type = ROLE_FAP;
	ind_->link = LINK_LAN;
	ind_->conn = 4;
	auto debug = call("debug");
	EXPECT_EQ(debug.status, UBUS_STATUS_OK);
	EXPECT_EQ(debug.reply, "{\"BState\":1,\"Mode\":\"AP\",\"Net type\":\"FAP\",\"Role\":\"RE\","
	                       "\"Link\":2,\"Conn\":[4,\"FAP.LOST\"],\"Devices\":{}}");
}

struct test_detector {
	struct detector head;
	int result;
	int calls;
};

int test_detect(struct detector *dt)
{
	auto *t = LV_CONTAINER_OF(dt, test_detector, head);
	t->calls++;
	return t->result;
}

TEST_F(IndicatorBusTest, CheckRunsActiveDetector)
{
	ASSERT_EQ(start(), 0);
	EXPECT_EQ(call("check").status, UBUS_STATUS_OK); /* no detector active */

	test_detector dt = {};
	ind_->active_detector = &dt.head;
	EXPECT_EQ(call("check").status, UBUS_STATUS_UNKNOWN_ERROR); /* no detect operation */

	dt.head.detect = test_detect;
	struct {
		int result;
		int status;
	} cases[] = {{0, UBUS_STATUS_OK},
	             {-1, UBUS_STATUS_UNKNOWN_ERROR},
	             {-2, UBUS_STATUS_UNKNOWN_ERROR}};
	for (const auto &c : cases) {
		dt.result = c.result;
		auto r = call("check");
		EXPECT_EQ(r.status, c.status) << c.result;
		EXPECT_EQ(r.reply, "");
	}
	EXPECT_EQ(dt.calls, 3);
	ind_->active_detector = nullptr;
}

TEST_F(IndicatorBusTest, LogTwiceRestoresLevel)
{
	ASSERT_EQ(start(), 0);
	g_saved_log_level = -1;
	lv_log_set_level(LV_LOG_WARN);
	for (const char *method : {"log", "log.toggle"}) {
		call_result on, off;
		capture([&] { on = call(method); });
		EXPECT_EQ(g_log_level, LV_LOG_DBG) << method;
		capture([&] { off = call(method); });
		EXPECT_EQ(g_log_level, LV_LOG_WARN) << method;
		EXPECT_EQ(on.status, UBUS_STATUS_OK);
		EXPECT_EQ(off.reply, "");
	}
	g_saved_log_level = -1;
	lv_log_set_level(LV_LOG_INFO);
}

/* The LED layer turns each request into a call on the object "led"; without
 * that object the requests are dropped. It learns of the object from the
 * bus's add and remove events, not by a lookup per request. */
TEST_F(IndicatorBusTest, LedRequestsReachLedObject)
{
	ASSERT_EQ(start(), 0);
	EXPECT_EQ(led_send_delay(1, 0, 0, 0), -1); /* no bus connection handed over yet */
	(void)led_set_ubus(ctx_);
	EXPECT_EQ(led_send_delay(1, 0, 0, 0), -1); /* no object "led" */

	peer_.led.name = "led";
	peer_.led.type = &g_led_type;
	peer_.led.methods = k_led_methods;
	peer_.led.n_methods = 1;
	ASSERT_EQ(ubus_add_object(peer_ctx_, &peer_.led), 0);
	ASSERT_TRUE(spin_until([] { return led_send_delay(1, 9, 0, 0) == 0; })) << "add event";
	/* A refused try was kept and goes out on the add event, so one or two
	 * requests are on their way: a marker behind them on the same connection
	 * tells when all have arrived. */
	const std::string marker =
	        "send_delay {\"led\":3,\"state\":7,\"delay_on\":0,\"delay_off\":0}";
	ASSERT_EQ(led_send_delay(3, 7, 0, 0), 0);
	ASSERT_TRUE(spin_until(
	        [&] { return !peer_.led_calls.empty() && peer_.led_calls.back() == marker; }));
	peer_.led_calls.clear();

	place(ROLE_FAP, BINDING_AP);
	ind_->conn = 1;
	capture([&] { set_binding(ind_, BINDING_DONE); });
	ASSERT_TRUE(spin_until([&] { return peer_.led_calls.size() >= 2; }));
	EXPECT_EQ(peer_.led_calls,
	          (std::vector<std::string>{
	                  "send_delay {\"led\":1,\"state\":1,\"delay_on\":0,\"delay_off\":0}",
	                  "send_delay {\"led\":0,\"state\":-1,\"delay_on\":0,\"delay_off\":0}"}));

	/* gone, then back with another id */
	ASSERT_EQ(ubus_remove_object(peer_ctx_, &peer_.led), 0);
	ASSERT_TRUE(spin_until([] { return led_send_delay(1, 9, 0, 0) == -1; })) << "remove event";
	peer_.led_calls.clear();
	ASSERT_EQ(ubus_add_object(peer_ctx_, &peer_.led), 0);
	ASSERT_TRUE(spin_until([] { return led_send_delay(1, 2, 0, 0) == 0; }));
	ASSERT_TRUE(spin_until([&] { return !peer_.led_calls.empty(); }));
	EXPECT_EQ(peer_.led_calls.back(),
	          "send_delay {\"led\":1,\"state\":2,\"delay_on\":0,\"delay_off\":0}");

	/* an object "led" already there when the connection is handed over */
	(void)led_set_ubus(nullptr);
	(void)led_set_ubus(ctx_);
	EXPECT_EQ(led_send_delay(1, 0, 0, 0), 0);
}

/* A request made while no driver is on the bus (it restarts, or comes after
 * the daemon) reaches the driver once it appears: the last one of each LED,
 * and only once. The daemon asks for a value once, so the LED would show an
 * old state until the next change. */
TEST_F(IndicatorBusTest, LedRequestWithoutDriverReachesItWhenItAppears)
{
	(void)led_set_ubus(ctx_);
	EXPECT_EQ(led_send_delay(1, 1, 0, 0), -1);
	EXPECT_EQ(led_send_delay(0, -1, 0, 0), -1);
	EXPECT_EQ(led_send_delay(1, 2, 0, 0), -1); /* replaces the first */

	peer_.led.name = "led";
	peer_.led.type = &g_led_type;
	peer_.led.methods = k_led_methods;
	peer_.led.n_methods = 1;
	ASSERT_EQ(ubus_add_object(peer_ctx_, &peer_.led), 0);
	ASSERT_TRUE(spin_until([&] { return peer_.led_calls.size() >= 2; }));
	EXPECT_EQ(peer_.led_calls,
	          (std::vector<std::string>{
	                  "send_delay {\"led\":0,\"state\":-1,\"delay_on\":0,\"delay_off\":0}",
	                  "send_delay {\"led\":1,\"state\":2,\"delay_on\":0,\"delay_off\":0}"}));

	/* taken requests are not sent again when the driver comes back */
	ASSERT_EQ(ubus_remove_object(peer_ctx_, &peer_.led), 0);
	ASSERT_TRUE(spin_until([] { return led_send_delay(1, 3, 0, 0) == -1; })) << "remove event";
	peer_.led_calls.clear();
	ASSERT_EQ(ubus_add_object(peer_ctx_, &peer_.led), 0);
	ASSERT_TRUE(spin_until([&] { return !peer_.led_calls.empty(); }));
	EXPECT_EQ(peer_.led_calls,
	          (std::vector<std::string>{
	                  "send_delay {\"led\":1,\"state\":3,\"delay_on\":0,\"delay_off\":0}"}));
}

/* The daemon frees its context at exit without telling the LED layer (the
 * platform's library takes only real contexts): the layer keeps nothing that
 * points into it, so a new context afterwards (often at the same address)
 * works, and AddressSanitizer sees no use of the freed one. */
TEST_F(IndicatorBusTest, LedLayerOutlivesAFreedContext)
{
	peer_.led.name = "led";
	peer_.led.type = &g_led_silent_type;
	peer_.led.methods = k_led_silent_methods;
	peer_.led.n_methods = 1;
	ASSERT_EQ(ubus_add_object(peer_ctx_, &peer_.led), 0);
	(void)led_set_ubus(ctx_);
	EXPECT_EQ(led_send_delay(1, 1, 0, 0), 0); /* unanswered: would be in flight */
	ubus_free(ctx_);
	ctx_ = ubus_connect(sock_.c_str());
	ASSERT_NE(ctx_, nullptr);
	ubus_add_uloop(ctx_);
	(void)led_set_ubus(ctx_);
	EXPECT_EQ(led_send_delay(1, 2, 0, 0), 0);
	ASSERT_TRUE(spin_until([&] { return peer_.led_calls.size() == 2; }));
	EXPECT_EQ(peer_.led_calls.back(),
	          "send_delay {\"led\":1,\"state\":2,\"delay_on\":0,\"delay_off\":0}");
}

/* A start that cannot publish "lv" (the name is taken) is logged; the next
 * connection starts the Indicator again and "lv" is its own. */
TEST_F(IndicatorBusTest, FailedStartIsLoggedAndRetriedOnTheNextConnection)
{
	struct ubus_object squatter = {};
	squatter.name = "lv";
	squatter.type = &g_led_type;
	squatter.methods = k_led_methods;
	squatter.n_methods = 1;
	ASSERT_EQ(ubus_add_object(peer_ctx_, &squatter), 0);
	g_indicator = ind_;
	auto cap = capture([&] { ubus_connected_cb(ctx_); });
	EXPECT_NE(cap.err.find("linkvane: ERR: Failed to add ubus object 'lv': "),
	          std::string::npos)
	        << cap.err;
	EXPECT_NE(cap.out.find("linkvane: WARN: Indicator runs without its bus interface until "
	                       "the next connection"),
	          std::string::npos)
	        << cap.out;
	EXPECT_EQ(ind_->object.id, 0u);

	ASSERT_EQ(ubus_remove_object(peer_ctx_, &squatter), 0);
	capture([&] { ubus_connected_cb(ctx_); });
	EXPECT_NE(ind_->object.id, 0u);
	EXPECT_EQ(lv_id(), ind_->object.id);
	EXPECT_EQ(call("get").status, UBUS_STATUS_OK);
	capture([&] { indicator_stop(ind_); });
	if (g_messenger)
		tipc_messenger_free(g_messenger);
	g_messenger = nullptr;
	g_indicator = nullptr;
}

/* Stopped while the bus is gone (the removal fails and the context keeps the
 * object), then the bus is back and the context reconnects (which puts "lv"
 * back), then started: "lv" is on the bus once, answers, and goes with the
 * next stop. */
TEST_F(IndicatorBusTest, StoppedDuringOutageThenReconnectThenStart)
{
	ASSERT_EQ(start(), 0);
	ASSERT_NE(lv_id(), 0u);
	stop_bus();
	ASSERT_TRUE(spin_until([&] { return ctx_->sock.eof || ctx_->sock.fd < 0; }));
	capture([&] { indicator_stop(ind_); });
	EXPECT_FALSE(indicator_running(ind_));

	start_bus();
	ASSERT_EQ(ubus_reconnect(ctx_, sock_.c_str()), 0);
	ubus_add_uloop(ctx_);
	ASSERT_EQ(ubus_reconnect(peer_ctx_, sock_.c_str()), 0);
	ubus_add_uloop(peer_ctx_);
	ASSERT_EQ(start(), 0);
	EXPECT_NE(ind_->object.id, 0u);
	EXPECT_EQ(lv_id(), ind_->object.id);
	EXPECT_EQ(call("get").status, UBUS_STATUS_OK);

	capture([&] { indicator_stop(ind_); });
	EXPECT_EQ(lv_id(), 0u) << "removed, and not left behind in the context";
	ASSERT_EQ(start(), 0);
	EXPECT_EQ(lv_id(), ind_->object.id);
}

/* A messenger that records what the Indicator sends. */
struct sent_log {
	struct messenger head;
	std::vector<std::string> sent; /* "up" / "down" */
};

int log_notify(struct messenger *m, bool online, const char *)
{
	reinterpret_cast<sent_log *>(m)->sent.push_back(online ? "up" : "down");
	return 0;
}

/* A main AP started again may find its satellites on a state from before it
 * went: its first detection result goes to the mesh even when it leaves the
 * state as the start put it (OFFLINE), on every start. */
TEST_F(IndicatorBusTest, FirstResultAfterEveryStartGoesToTheMesh)
{
	sent_log msgr = {};
	msgr.head.notify_inet = log_notify;
	struct {
		int result;
		std::vector<std::string> sent;
	} rows[] = {
	        {DT_FAILED, {"down"}},
	        {DT_TIMEOUT, {"down"}},
	        {DT_SUCCEEDED, {"up"}},
	        {DT_UNKNOWN, {}},
	};
	ind_->net_detector->owner = ind_;
	for (const auto &r : rows) {
		SCOPED_TRACE(r.result);
		capture([&] { ASSERT_EQ(indicator_start(ind_, ctx_, &msgr.head), 0); });
		/* the role the node's files would give, as the start applies it */
		place(ROLE_FAP, BINDING_DONE);
		ind_->conn = CONN_OFFLINE;
		capture([&] {
			net_detect_cb(ind_->net_detector, r.result);
			spin_until([&] { return !msgr.sent.empty(); }, 200ms);
		});
		EXPECT_EQ(msgr.sent, r.sent);
		/* the same result again changes nothing and goes nowhere */
		capture([&] {
			msgr.sent.clear();
			net_detect_cb(ind_->net_detector, r.result);
			spin_until([] { return false; }, 50ms);
		});
		EXPECT_EQ(msgr.sent, std::vector<std::string>{});
		capture([&] { indicator_stop(ind_); });
	}
}

/* Requests to a driver that never answers neither block nor pile up. */
TEST_F(IndicatorBusTest, SilentLedDriverDoesNotBlock)
{
	peer_.led.name = "led";
	peer_.led.type = &g_led_silent_type;
	peer_.led.methods = k_led_silent_methods;
	peer_.led.n_methods = 1;
	ASSERT_EQ(ubus_add_object(peer_ctx_, &peer_.led), 0);
	(void)led_set_ubus(ctx_);
	auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < 40; i++)
		EXPECT_EQ(led_send_delay(1, i, 0, 0), 0);
	EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
	ASSERT_TRUE(spin_until([&] { return peer_.led_calls.size() == 40; }));
	/* what is still in flight is dropped with the connection (LeakSanitizer
	 * checks that nothing stays behind) */
	(void)led_set_ubus(nullptr);
	EXPECT_EQ(led_send_delay(1, 0, 0, 0), -1);
}

} // namespace
