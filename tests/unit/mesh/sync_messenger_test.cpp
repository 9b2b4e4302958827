/* The sync messenger on a real bus, with a test "sync" object in the role of
 * the sync daemon. */

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libubox/blobmsg.h>
}

#include "core/log.h"
#include "mesh/sync_messenger.h"
#include "sysinfo/devid.h"
#include "unit/core/capture.h"
#include "unit/mesh/sync_peer.h"

using namespace mesh_test;

namespace
{

constexpr const char *k_devid = "0123456789abcdef0123456789abcdef01234567";

class SyncMessengerTest : public bus_fixture
{
      protected:
	void SetUp() override
	{
		bus_fixture::SetUp();
		setenv("FWIDENT_DEV_ID", k_devid, 1);
		saved_path_ = getenv("PATH") ? getenv("PATH") : "";
		setenv("PATH", (std::string(LV_BINARY_DIR "/tools/fwident:") + saved_path_).c_str(),
		       1);
		sysinfo::devid_forget();
		ASSERT_TRUE(sync_.add(peer_ctx_));
		console_capture quiet;
		msger_ = sync_messenger_alloc(ctx_);
		ASSERT_NE(msger_, nullptr);
		msger_->head.owner = &owner_;
		msger_->head.get_inet = owner_log::get_inet;
		msger_->head.set_inet = owner_log::set_inet;
		msger_->head.request_done = owner_log::request_done;
		msger_->head.notify_done = owner_log::notify_done;
		g_stale_events = 0;
		lv_log_set_level(LV_LOG_DBG);
	}
	void TearDown() override
	{
		{
			console_capture quiet;
			sync_messenger_free(msger_);
		}
		lv_log_set_level(LV_LOG_INFO);
		setenv("PATH", saved_path_.c_str(), 1);
		unsetenv("FWIDENT_DEV_ID");
		sysinfo::devid_forget();
		bus_fixture::TearDown();
	}
	void start(node_role role)
	{
		console_capture quiet;
		msger_->head.start(&msger_->head, role);
	}
	/* runs op with the console captured; returns what it logged */
	template <typename F>
	std::string logged(F op)
	{
		console_capture cap;
		op();
		return cap.out() + cap.err();
	}
	bool wait_calls(size_t n)
	{
		return serve_until([&] { return sync_.calls.size() >= n; });
	}
	bool wait_events(size_t n)
	{
		return serve_until([&] { return owner_.events.size() >= n; });
	}
	size_t open_calls()
	{
		size_t n = 0;
		struct list_head *p;
		list_for_each(p, &msger_->requests) n++;
		return n;
	}

	std::string saved_path_;
	sync_peer sync_;
	owner_log owner_;
	sync_messenger *msger_ = nullptr;
};

/* The message as the sync daemon must see it, built field by field. */
std::vector<uint8_t> expected_message(const char *opcode, const char *src_id, const char *key,
                                      const char *value)
{
	struct timespec now = {};
	clock_gettime(CLOCK_MONOTONIC, &now);
	struct blob_buf b = {};
	blob_buf_init(&b, 0);
	blobmsg_add_u8(&b, "include_myself", 0);
	blobmsg_add_string(&b, "opcode", opcode);
	void *data = blobmsg_open_table(&b, "data");
	void *params = blobmsg_open_table(&b, "params");
	if (src_id)
		blobmsg_add_string(&b, "src_id", src_id);
	void *sent_at = blobmsg_open_array(&b, "sent_at");
	blobmsg_add_u32(&b, "NULL", static_cast<uint32_t>(now.tv_sec));
	blobmsg_add_u32(&b, "NULL", static_cast<uint32_t>(now.tv_nsec));
	blobmsg_close_array(&b, sent_at);
	blobmsg_close_table(&b, params);
	blobmsg_close_table(&b, data);
	blobmsg_add_string(&b, key, value);
	auto *p = static_cast<const uint8_t *>(blob_data(b.head));
	std::vector<uint8_t> out(p, p + blob_len(b.head));
	blob_buf_free(&b);
	return out;
}

std::vector<uint8_t> payload(const sync_call_seen &c)
{
	/* the recorded attribute's payload: the message's fields */
	return {c.bytes.begin() + sizeof(struct blob_attr), c.bytes.end()};
}

TEST_F(SyncMessengerTest, MessagesReachSyncByteForByte)
{
	struct layout_case {
		const char *name;
		bool devid;
		std::function<void(messenger *)> op;
		const char *method;
		const char *opcode;
		const char *key;
		const char *value;
	};
	const layout_case cases[] = {
	        {"broadcast up", true, [](messenger *m) { sync_notify_inet(m, true, nullptr); },
	         "request", "0xc440", "target_type", "RE"},
	        {"broadcast down", true, [](messenger *m) { sync_notify_inet(m, false, nullptr); },
	         "request", "0xc441", "target_type", "RE"},
	        {"targeted up", true, [](messenger *m) { sync_notify_inet(m, true, "dev-7"); },
	         "send", "0xc440", "target_id", "dev-7"},
	        {"request", true, [](messenger *m) { sync_request_inet(m); }, "request", "0xc442",
	         "target_type", "AP"},
	        {"no device id", false, [](messenger *m) { sync_request_inet(m); }, "request",
	         "0xc442", "target_type", "AP"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (!c.devid)
			setenv("PATH", "/nonexistent", 1);
		sysinfo::devid_forget();
		size_t before = sync_.calls.size();
		std::vector<uint8_t> expected;
		logged([&] {
			EXPECT_EQ(util_get_devid() != nullptr, c.devid);
			expected = expected_message(c.opcode, c.devid ? k_devid : nullptr, c.key,
			                            c.value);
			c.op(&msger_->head);
		});
		ASSERT_TRUE(wait_calls(before + 1));
		EXPECT_EQ(sync_.calls.back().method, c.method);
		EXPECT_EQ(payload(sync_.calls.back()), expected) << sync_.calls.back().json;
	}
	EXPECT_TRUE(serve_until([&] { return open_calls() == 0; }));
	/* answers without data and with status 0 report nothing */
	EXPECT_TRUE(owner_.events.empty());
}

TEST_F(SyncMessengerTest, InetMethodsDriveTheOwner)
{
	struct method_case {
		node_role role;
		const char *method;
		const char *json;
		int status;
		const char *event; /* "" for none */
		const char *reply;
	};
	const method_case cases[] = {
	        {ROLE_RE, "up", R"({"sent_at":[10,0]})", 0, "set_inet up", ""},
	        {ROLE_RE, "down", R"({"sent_at":[10,1]})", 0, "set_inet down", ""},
	        {ROLE_UNKNOWN, "up", R"({"sent_at":[11,0]})", 0, "set_inet up", ""},
	        /* without a usable timestamp the event is taken */
	        {ROLE_RE, "down", "{}", 0, "set_inet down", ""},
	        {ROLE_RE, "up", R"({"sent_at":[1,2,3]})", 0, "set_inet up", ""},
	        {ROLE_RE, "up", R"({"sent_at":[1,"x"]})", 0, "set_inet up", ""},
	        /* access-point roles take no change events */
	        {ROLE_FAP, "up", R"({"sent_at":[20,0]})", 0, "", ""},
	        {ROLE_AP, "down", R"({"sent_at":[21,0]})", 0, "", ""},
	        /* requests are answered by the main AP only */
	        {ROLE_RE, "request", "{}", UBUS_STATUS_NO_DATA, "", ""},
	        {ROLE_AP, "request", "{}", UBUS_STATUS_NO_DATA, "", ""},
	        {ROLE_UNKNOWN, "request", "{}", UBUS_STATUS_NO_DATA, "", ""},
	        {ROLE_FAP, "request", "{}", 0, "", R"({"conn":1,"sent_at":)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(node_role_name(c.role)) + " " + c.method + " " + c.json);
		start(c.role);
		owner_.events.clear();
		call_result r;
		logged([&] { r = call_inet(c.method, c.json); });
		ASSERT_TRUE(r.done);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(owner_.events, *c.event ? std::vector<std::string>{c.event}
		                                  : std::vector<std::string>{});
		EXPECT_EQ(r.reply.substr(0, strlen(c.reply)), c.reply);
	}
	/* the answer carries the answering node's clock and get_inet's view */
	owner_.online = true;
	call_result r;
	logged([&] { r = call_inet("request"); });
	struct timespec now = {};
	clock_gettime(CLOCK_MONOTONIC, &now);
	EXPECT_EQ(r.reply, "{\"conn\":0,\"sent_at\":[" + std::to_string(now.tv_sec) + "," +
	                           std::to_string(now.tv_nsec) + "]}");
	msger_->head.get_inet = nullptr;
	logged([&] { r = call_inet("request"); });
	EXPECT_EQ(r.reply.rfind("{\"sent_at\":[", 0), 0u) << r.reply;
}

TEST_F(SyncMessengerTest, StaleEventsAreRefusedThreeTimesInARow)
{
	start(ROLE_RE);
	std::vector<int> statuses;
	std::string log = logged([&] {
		statuses.push_back(call_inet("up", R"({"sent_at":[100,5]})").status);
		for (int i = 0; i < 4; i++)
			statuses.push_back(call_inet("down", R"({"sent_at":[50,0]})").status);
		statuses.push_back(call_inet("down", R"({"sent_at":[50,0]})").status);
		statuses.push_back(call_inet("up", R"({"sent_at":[50,1]})").status);
	});
	EXPECT_EQ(statuses, (std::vector<int>{0, 2, 2, 2, 0, 2, 0}));
	/* the fourth stale event became the reference: 50.1 is newer */
	EXPECT_EQ(owner_.events,
	          (std::vector<std::string>{"set_inet up", "set_inet down", "set_inet up"}));
	EXPECT_EQ(msger_->last_sent_at[0], 50);
	EXPECT_EQ(msger_->last_sent_at[1], 1);
	EXPECT_NE(log.find("Event: inet.down"), std::string::npos);
	/* equal timestamps are stale too */
	EXPECT_EQ(call_inet("up", R"({"sent_at":[50,1]})").status, 2);
}

TEST_F(SyncMessengerTest, AnswersReachTheOwner)
{
	struct answer_case {
		const char *name;
		std::function<void(messenger *)> op;
		const char *answer; /* "" for none */
		int status;
		std::vector<std::string> events;
	};
	const auto request = [](messenger *m) { sync_request_inet(m); };
	const auto broadcast = [](messenger *m) { sync_notify_inet(m, true, nullptr); };
	const auto targeted = [](messenger *m) { sync_notify_inet(m, false, "dev-1"); };
	const answer_case cases[] = {
	        {"online",
	         request,
	         R"({"data":{"result":{"conn":0,"sent_at":[7,8]}}})",
	         0,
	         {"set_inet up", "request_done 0"}},
	        {"only bit 0 counts",
	         request,
	         R"({"data":{"result":{"conn":3}}})",
	         0,
	         {"set_inet down", "request_done 0"}},
	        {"no result", request, R"({"data":{"conn":0}})", 0, {"request_done 2"}},
	        {"no conn",
	         request,
	         R"({"data":{"result":{"sent_at":[1,1]}}})",
	         0,
	         {"request_done 2"}},
	        {"bare status", request, "", UBUS_STATUS_NOT_FOUND, {"request_done 2"}},
	        {"carried", broadcast, R"({"success":2,"total":2})", 0, {"notify_done 0"}},
	        {"error message",
	         broadcast,
	         R"({"success":1,"total":2,"errmsg":"dev-3"})",
	         0,
	         {"notify_done 2"}},
	        {"refused", broadcast, "", UBUS_STATUS_UNKNOWN_ERROR, {"notify_done 2"}},
	        {"targeted", targeted, R"({"errmsg":"x"})", UBUS_STATUS_UNKNOWN_ERROR, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		owner_.events.clear();
		sync_.answer = c.answer;
		sync_.status = c.status;
		logged([&] {
			c.op(&msger_->head);
			ASSERT_TRUE(serve_until([&] { return open_calls() == 0; }));
		});
		EXPECT_EQ(owner_.events, c.events);
	}
	EXPECT_EQ(msger_->last_sent_at[0], 7);
	EXPECT_EQ(msger_->last_sent_at[1], 8);
}

/* An answer is judged by its stamp like an event: one older than (or as old
 * as) the last event taken is not applied and counts as a stale one. */
TEST_F(SyncMessengerTest, AnswersOlderThanTheLastEventAreNotApplied)
{
	struct row {
		const char *sent_at;
		std::vector<std::string> events;
		int64_t last_sec, last_nsec;
	};
	const row rows[] = {
	        {"[100,4]", {"request_done 2"}, 100, 5},
	        {"[100,5]", {"request_done 2"}, 100, 5},
	        {"[100,6]", {"set_inet down", "request_done 0"}, 100, 6},
	        {"[101,0]", {"set_inet down", "request_done 0"}, 101, 0},
	};
	start(ROLE_RE);
	for (const row &r : rows) {
		SCOPED_TRACE(r.sent_at);
		msger_->last_sent_at[0] = 0;
		msger_->last_sent_at[1] = 0;
		g_stale_events = 0;
		logged([&] { ASSERT_EQ(call_inet("up", R"({"sent_at":[100,5]})").status, 0); });
		owner_.events.clear();
		sync_.answer = std::string(R"({"data":{"result":{"conn":1,"sent_at":)") +
		               r.sent_at + "}}}";
		logged([&] {
			sync_request_inet(&msger_->head);
			ASSERT_TRUE(serve_until([&] { return open_calls() == 0; }));
		});
		EXPECT_EQ(owner_.events, r.events);
		EXPECT_EQ(msger_->last_sent_at[0], r.last_sec);
		EXPECT_EQ(msger_->last_sent_at[1], r.last_nsec);
	}
	/* counted with the stale events: the fourth in a row is taken */
	sync_.answer = R"({"data":{"result":{"conn":0,"sent_at":[1,0]}}})";
	g_stale_events = 0;
	owner_.events.clear();
	logged([&] {
		for (int i = 0; i < 4; i++) {
			sync_request_inet(&msger_->head);
			ASSERT_TRUE(serve_until([&] { return open_calls() == 0; }));
		}
	});
	EXPECT_EQ(owner_.events,
	          (std::vector<std::string>{"request_done 2", "request_done 2", "request_done 2",
	                                    "set_inet up", "request_done 0"}));
	EXPECT_EQ(g_stale_events, 0);
}

TEST_F(SyncMessengerTest, UnansweredCallsAreGivenUpAfterTenSeconds)
{
	sync_.mode = sync_mode::silent;
	std::string log = logged([&] {
		sync_request_inet(&msger_->head);
		sync_notify_inet(&msger_->head, false, nullptr);
		sync_notify_inet(&msger_->head, true, "dev-2");
		ASSERT_TRUE(wait_calls(3));
		lv_test_clock_advance(SYNC_REQUEST_TIMEOUT_MS - 1);
		EXPECT_EQ(open_calls(), 3u);
		EXPECT_TRUE(owner_.events.empty());
		lv_test_clock_advance(1);
	});
	EXPECT_EQ(open_calls(), 0u);
	/* the broadcast and the request report: the owner tries again */
	EXPECT_EQ(owner_.events, (std::vector<std::string>{"request_done 2", "notify_done 2"}));
	EXPECT_NE(log.find("No answer to sync.request in 10000 ms"), std::string::npos) << log;
	/* late answers of given-up calls are dropped */
	sync_.answer_parked();
	sync_.mode = sync_mode::reply;
	sync_.answer = R"({"success":1,"total":1})";
	logged([&] {
		sync_notify_inet(&msger_->head, true, nullptr);
		EXPECT_TRUE(wait_events(3));
	});
	EXPECT_EQ(owner_.events,
	          (std::vector<std::string>{"request_done 2", "notify_done 2", "notify_done 0"}));
}

/* Without the daemon every call fails and is reported from the loop; the
 * missing object is logged once while it stays missing, and once when it is
 * back, with the count. */
TEST_F(SyncMessengerTest, MissingOrRestartingSync)
{
	sync_.remove();
	std::string log = logged([&] {
		EXPECT_EQ(sync_notify_inet(&msger_->head, true, nullptr), 0);
		/* reported from the loop, not from inside the call */
		EXPECT_TRUE(owner_.events.empty());
		EXPECT_EQ(sync_request_inet(&msger_->head), 0);
		EXPECT_EQ(sync_notify_inet(&msger_->head, true, "dev-1"), 0);
		lv_test_clock_run_due();
	});
	EXPECT_EQ(owner_.events, (std::vector<std::string>{"notify_done 2", "request_done 2"}));
	EXPECT_EQ(log.find("Ubus object sync not found"), log.rfind("Ubus object sync not found"))
	        << log;
	EXPECT_NE(log.find("linkvane: ERR: Ubus object sync not found"), std::string::npos) << log;
	EXPECT_NE(log.find("To sync-svr: 0xc440 dev-1 RE"), std::string::npos) << log;
	EXPECT_EQ(open_calls(), 0u);

	/* the daemon is back: the next call finds it */
	owner_.events.clear();
	ASSERT_TRUE(sync_.add(peer_ctx_));
	sync_.answer = R"({"success":1,"total":1})";
	log = logged([&] {
		sync_notify_inet(&msger_->head, true, nullptr);
		EXPECT_TRUE(wait_events(1));
	});
	EXPECT_EQ(owner_.events, std::vector<std::string>{"notify_done 0"});
	EXPECT_NE(log.find("linkvane: NOTE: Ubus object sync found again after 3 failed calls"),
	          std::string::npos)
	        << log;

	/* gone again: a new streak, logged again */
	sync_.remove();
	log = logged([&] { sync_request_inet(&msger_->head); });
	EXPECT_NE(log.find("linkvane: ERR: Ubus object sync not found"), std::string::npos) << log;
}

TEST_F(SyncMessengerTest, FreeRemovesTheObjectAndOpenCalls)
{
	EXPECT_NE(lookup("lv.inet"), 0u);
	sync_.mode = sync_mode::silent;
	logged([&] {
		sync_request_inet(&msger_->head);
		ASSERT_TRUE(wait_calls(1));
		sync_messenger_free(msger_);
	});
	msger_ = nullptr;
	EXPECT_EQ(lookup("lv.inet"), 0u);
	/* nothing of the freed record runs later */
	logged([&] { lv_test_clock_advance(SYNC_REQUEST_TIMEOUT_MS * 2); });
	EXPECT_TRUE(owner_.events.empty());
}

} // namespace
