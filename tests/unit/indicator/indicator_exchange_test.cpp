/* The Indicator's side of the Internet-state exchange, on the test clock,
 * with a messenger that records what it is asked to do. */

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <led.h>
extern "C" {
#include <libubox/blobmsg_json.h>
#include <libubox/uloop.h>
}

#include "core/log.h"
#include "indicator/indicator.h"
#include "indicator/indicator_exchange.h"
#include "indicator/indicator_impl.h"
#include "indicator/indicator_inputs.h"
#include "mesh/devlist.h"
#include "mesh/messenger.h"
#include "platform/testing/lv_test_clock.h"
#include "sysinfo/devid.h"
#include "unit/core/capture.h"
#include "watch/file_watch.h"

namespace fs = std::filesystem;

// These two definitions stand in for the LED layer, so Indicator code that sets LEDs runs without
// a bus. C linkage is needed for the names to match the real functions.
extern "C" int led_set_ubus(struct ubus_context *)
{
	return 0;
}
extern "C" int led_send_delay(int, int, int, int)
{
	return 0;
}

namespace
{

/* One call the Indicator made of its messenger, with the virtual time. */
struct msg_call {
	std::string what; /* "up", "down", "up:<target>", "request", "start", "stop" */
	// Milliseconds since the recorder's t0, which tests move forward to count from the step they
	// are checking.
	int64_t at;
	bool operator==(const msg_call &) const = default;
};

// Lets gtest print readable calls when a comparison of two call lists fails.
std::ostream &operator<<(std::ostream &os, const msg_call &c)
{
	return os << "{" << c.what << " @" << c.at << "}";
}

struct recording_messenger {
	struct messenger head;
	std::vector<msg_call> calls;
	int64_t t0;
	/* how the calls end, told to the owner from the loop as a messenger
	 * does: -1 nothing, else the code of notify_done / request_done */
	int notify_code = -1;
	int request_code = -1;
	int answer = -1; /* a request answered with set_inet: 0 down, 1 up */
	std::vector<std::function<void()>> due;
	struct uloop_timeout report = {};
};

recording_messenger *rec(struct messenger *m)
{
	return reinterpret_cast<recording_messenger *>(m); /* head is first */
}

void report_cb(struct uloop_timeout *t)
{
	auto *r = reinterpret_cast<recording_messenger *>(reinterpret_cast<char *>(t) -
	                                                  offsetof(recording_messenger, report));
	for (auto &f : std::exchange(r->due, {}))
		f();
}

void later(struct messenger *m, std::function<void()> f)
{
	rec(m)->due.push_back(std::move(f));
	uloop_timeout_set(&rec(m)->report, 0);
}

void note(struct messenger *m, std::string what)
{
	rec(m)->calls.push_back({std::move(what), lv_test_clock_now_ms() - rec(m)->t0});
}

int rec_start(struct messenger *m, node_role)
{
	note(m, "start");
	return 0;
}
int rec_stop(struct messenger *m)
{
	note(m, "stop");
	return 0;
}
int rec_request(struct messenger *m)
{
	note(m, "request");
	if (rec(m)->answer >= 0)
		later(m, [m] { m->set_inet(m->owner, rec(m)->answer == 1); });
	if (rec(m)->request_code >= 0)
		later(m, [m] { indicator_request_done(m->owner, rec(m)->request_code); });
	return 0;
}
int rec_notify(struct messenger *m, bool online, const char *target)
{
	note(m, std::string(online ? "up" : "down") + (target ? std::string(":") + target[0] : ""));
	if (!target && rec(m)->notify_code >= 0)
		later(m, [m] { m->notify_done(m->owner, rec(m)->notify_code); });
	return 0;
}

const std::string kFap(40, 'a');
// Satellites get letters from 'b' upwards, at most 'h' with the seven used here, so 'z' collides
// with none of them.
const std::string kSelf(40, 'z');

class ExchangeTest : public testing::Test
{
      protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/lv-exchange-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		g_status_dir = dir_.c_str();
		fs::create_directory(dir_ + "/sync-server");
		devdir_ = dir_ + "/sync-server";
		g_devlist_dir = devdir_.c_str();
		old_path_ = getenv("PATH") ? getenv("PATH") : "";
		setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
		g_led_conn = -1;
		g_online_written = -1;
		sysinfo::devid_forget();
		/* this node is none of the listed devices */
		const char *argv[] = {"printf", "%s", kSelf.c_str(), nullptr};
		ASSERT_NE(sysinfo::devid_read(argv), nullptr);
		lv_log_set_level(LV_LOG_INFO);
		ASSERT_EQ(file_watch_init(), 0);
		lv_test_clock_start();

		m_.head = {};
		m_.report.cb = report_cb;
		m_.head.start = rec_start;
		m_.head.stop = rec_stop;
		m_.head.request_inet = rec_request;
		m_.head.notify_inet = rec_notify;
		m_.t0 = lv_test_clock_now_ms();

		ind_ = indicator_alloc();
		ASSERT_NE(ind_, nullptr);
		/* what indicator_start leaves, without the bus and the files */
		ind_->running = true;
		ind_->conn = 7;
		ind_->binding = BINDING_INIT;
		ind_->link = LINK_WAN | LINK_LAN;
		ind_->messenger = &m_.head;
		m_.head.owner = ind_;
		m_.head.get_inet = indicator_get_inet;
		m_.head.set_inet = indicator_set_inet;
		m_.head.notify_done = indicator_notify_done;
	}
	void TearDown() override
	{
		indicator_free(ind_);
		uloop_timeout_cancel(&m_.report);
		file_watch_destroy();
		lv_test_clock_stop();
		setenv("PATH", old_path_.c_str(), 1);
		g_status_dir = "/tmp";
		g_devlist_dir = "/tmp/sync-server";
		sysinfo::devid_forget();
		fs::remove_all(dir_);
	}
	void place(node_role role, node_mode mode, unsigned conn, int binding = BINDING_DONE)
	{
		ind_->role = role;
		ind_->net_type = role;
		ind_->mode = mode;
		ind_->conn = conn;
		ind_->binding = binding;
	}
	/* moves the clock; returns the messenger calls made meanwhile */
	std::vector<msg_call> advance(int64_t ms)
	{
		console_capture cap; /* keep the console quiet */
		lv_test_clock_advance(ms);
		return std::exchange(m_.calls, {});
	}
	void write_devices(int satellites)
	{
		std::string s = "{\"" + kFap + "\":{\"role\":\"FAP\",\"ip\":\"10.0.0.1\"}";
		for (int i = 0; i < satellites; i++)
			s += ",\"" + std::string(40, static_cast<char>('b' + i)) +
			     "\":{\"role\":\"RE\",\"ip\":\"10.0.0." + std::to_string(i + 2) + "\"}";
		std::ofstream(devdir_ + "/mesh_dev_list", std::ios::trunc) << s << "}";
	}
	void stub_zmpcli(const std::string &body)
	{
		std::string path = dir_ + "/zmpcli";
		std::ofstream(path, std::ios::trunc)
		        << "#!/bin/sh\necho \"$@\" > '" << dir_ << "/zmp_args'\n"
		        << body << "\n";
		ASSERT_EQ(chmod(path.c_str(), 0755), 0);
	}
	/* serves the loop (clock held) until the direct request's child ended */
	void wait_zmp()
	{
		console_capture cap;
		for (int i = 0; i < 5000 && ind_->zmp_link.busy; i++) {
			lv_test_clock_run_due();
			usleep(1000);
		}
		ASSERT_FALSE(ind_->zmp_link.busy);
	}

	std::string dir_, devdir_, old_path_;
	recording_messenger m_;
	indicator *ind_ = nullptr;
};

using Calls = std::vector<msg_call>;

/* Sent at once on a change, then repeated every 100 s in every mode: a
 * satellite that missed a message, or took a wrong one, is put right. */
TEST_F(ExchangeTest, MainApSendsItsStateAtOnceAndEvery100s)
{
	for (node_mode mode : {MODE_ROUTER, MODE_AP}) {
		SCOPED_TRACE(mode);
		place(ROLE_FAP, mode, CONN_OFFLINE);
		m_.t0 = lv_test_clock_now_ms();
		set_connectivity(ind_, 0);
		EXPECT_EQ(advance(250000), (Calls{{"up", 0}, {"up", 100000}, {"up", 200000}}));

		m_.t0 = lv_test_clock_now_ms();
		set_connectivity(ind_, CONN_OFFLINE);
		EXPECT_EQ(advance(150000), (Calls{{"down", 0}, {"down", 100000}}));

		/* the same state again changes nothing and sends nothing more */
		set_connectivity(ind_, CONN_OFFLINE);
		EXPECT_EQ(advance(0), Calls{});
		uloop_timeout_cancel(&ind_->net_status_timer);
	}
}

/* A node that becomes the main AP tells the mesh its first result, also one
 * that leaves its state as it was; other roles send nothing. */
TEST_F(ExchangeTest, BecomingTheMainApPassesOnTheFirstResult)
{
	struct row {
		node_role role;
		int result;
		Calls sent;
	};
	const row rows[] = {
	        {ROLE_FAP, DT_FAILED, {{"down", 0}}},
	        {ROLE_FAP, DT_SUCCEEDED, {{"up", 0}}},
	        {ROLE_AP, DT_FAILED, {}},
	        {ROLE_RE, DT_FAILED, {}},
	};
	ind_->net_detector->owner = ind_;
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << r.role << " " << r.result);
		place(ROLE_UNKNOWN, MODE_ROUTER, CONN_OFFLINE | CONN_FAP_LOST);
		{
			console_capture quiet;
			(void)set_role(ind_, r.role);
		}
		advance(0);
		m_.t0 = lv_test_clock_now_ms();
		net_detect_cb(ind_->net_detector, r.result);
		EXPECT_EQ(advance(1000), r.sent);
		/* the next result goes only when it changes the state */
		net_detect_cb(ind_->net_detector, r.result);
		EXPECT_EQ(advance(1000), Calls{});
		uloop_timeout_cancel(&ind_->net_status_timer);
	}
}

/* Only the main AP is a source of the mesh's state: on every path that sends
 * (a change, a failed notification, a device change, the turns of the
 * targeted notifications) another role sends nothing. */
TEST_F(ExchangeTest, OnlyTheMainApSpeaksForTheMesh)
{
	write_devices(2);
	for (node_role role : {ROLE_FAP, ROLE_AP, ROLE_RE, ROLE_UNKNOWN}) {
		SCOPED_TRACE(role);
		devlist_free(ind_->devlist);
		ind_->devlist = nullptr;
		place(role, MODE_AP,
		      CONN_OFFLINE | (role == ROLE_FAP ? 0u : unsigned{CONN_FAP_LOST}));
		/* the device list late at the first try: the targeted turns run */
		uloop_timeout_set(&ind_->devlist_timer, 0);
		advance(0);
		set_connectivity(ind_, ind_->conn & ~CONN_OFFLINE);
		indicator_notify_done(ind_, 2);
		DEV dev = {};
		snprintf(dev.id, sizeof(dev.id), "%s", std::string(40, 'c').c_str());
		dev.role = ROLE_RE;
		dev_event ev = {DEV_NEW, &dev};
		{
			console_capture quiet;
			(void)dev_update_cb(&ev, ind_);
		}
		Calls got = advance(130000);
		bool broadcast = false, targeted = false;
		for (const msg_call &c : got) {
			broadcast |= c.what == "up" || c.what == "down";
			targeted |= c.what.find(':') != std::string::npos;
		}
		EXPECT_EQ(broadcast, role == ROLE_FAP);
		EXPECT_EQ(targeted, role == ROLE_FAP);
		uloop_timeout_cancel(&ind_->devlist_timer);
		uloop_timeout_cancel(&ind_->net_status_timer);
	}
}

/* Failed tries in a row (no sync daemon) wait 5 s, doubling up to 60 s; a
 * success puts the next try back on the usual timing. */
TEST_F(ExchangeTest, FailuresInARowBackOff)
{
	const Calls backoff = {{"", 0},     {"", 5000},   {"", 15000}, {"", 35000},
	                       {"", 75000}, {"", 135000}, {"", 195000}};
	auto named = [&](const char *what) {
		Calls c = backoff;
		for (auto &x : c)
			x.what = what;
		return c;
	};

	/* the main AP's notifications */
	place(ROLE_FAP, MODE_ROUTER, CONN_OFFLINE);
	m_.notify_code = 2;
	m_.t0 = lv_test_clock_now_ms();
	set_connectivity(ind_, 0);
	EXPECT_EQ(advance(195000), named("up"));
	m_.notify_code = 0;
	m_.t0 = lv_test_clock_now_ms();
	EXPECT_EQ(advance(160000), (Calls{{"up", 60000}, {"up", 160000}}));
	m_.notify_code = 2;
	m_.t0 = lv_test_clock_now_ms();
	set_connectivity(ind_, CONN_OFFLINE);
	EXPECT_EQ(advance(15000), (Calls{{"down", 0}, {"down", 5000}, {"down", 15000}}));
	uloop_timeout_cancel(&ind_->net_status_timer);

	/* a satellite's requests */
	place(ROLE_RE, MODE_ROUTER, CONN_FAP_LOST | CONN_OFFLINE);
	m_.request_code = 2;
	m_.t0 = lv_test_clock_now_ms();
	set_connectivity(ind_, CONN_OFFLINE);
	EXPECT_EQ(advance(195000), named("request"));
	/* a state arrives; the main AP is lost and back: asked every 3 s again */
	indicator_set_inet(ind_, true);
	set_connectivity(ind_, CONN_FAP_LOST);
	m_.request_code = -1;
	m_.t0 = lv_test_clock_now_ms();
	set_connectivity(ind_, 0);
	EXPECT_EQ(advance(6000), (Calls{{"request", 0}, {"request", 3000}, {"request", 6000}}));
	uloop_timeout_cancel(&ind_->net_status_timer);
}

/* A satellite takes the main AP's state again every 100 s, so one wrong or
 * lost message stands no longer than that; not while the main AP is lost or
 * while it is asking anyway. */
TEST_F(ExchangeTest, SatelliteTakesTheStateAgainEvery100s)
{
	place(ROLE_RE, MODE_ROUTER, 0);
	m_.answer = 1;
	uloop_timeout_set(&ind_->refresh_timer, NET_STATUS_REPEAT_MS); /* as the start arms it */
	indicator_set_inet(ind_, false);                               /* a spurious "down" */
	EXPECT_EQ(ind_->conn, CONN_OFFLINE);
	m_.t0 = lv_test_clock_now_ms();
	EXPECT_EQ(advance(99999), Calls{});
	EXPECT_EQ(advance(1), (Calls{{"request", 100000}}));
	EXPECT_EQ(ind_->conn, 0u);
	EXPECT_EQ(advance(100000), (Calls{{"request", 200000}}));

	/* main AP lost: nothing asked until it is back */
	set_connectivity(ind_, CONN_FAP_LOST);
	m_.t0 = lv_test_clock_now_ms();
	EXPECT_EQ(advance(100000), Calls{});
	EXPECT_EQ(ind_->conn, CONN_FAP_LOST | CONN_OFFLINE);

	/* other roles are not asked for anything */
	for (node_role role : {ROLE_FAP, ROLE_AP, ROLE_UNKNOWN}) {
		place(role, MODE_ROUTER, 0);
		EXPECT_EQ(advance(100000), Calls{}) << role;
	}
}

TEST_F(ExchangeTest, MainApResendsAfterAFailedNotificationAndADeviceChange)
{
	place(ROLE_FAP, MODE_ROUTER, 0);
	indicator_notify_done(ind_, 0);
	EXPECT_EQ(advance(10000), Calls{});
	m_.t0 = lv_test_clock_now_ms();
	indicator_notify_done(ind_, 2);
	EXPECT_EQ(advance(10000), (Calls{{"up", 5000}}));

	struct row {
		node_role dev_role;
		uint32_t flags;
		bool resend;
	};
	const row rows[] = {
	        {ROLE_RE, DEV_NEW | DEV_IP, true}, {ROLE_UNKNOWN, DEV_ROLE, true},
	        {ROLE_RE, DEV_REMOVED, false},     {ROLE_AP, DEV_NEW, false},
	        {ROLE_FAP, DEV_IP, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << r.dev_role << " " << r.flags);
		DEV dev = {};
		snprintf(dev.id, sizeof(dev.id), "%s", std::string(40, 'c').c_str());
		dev.role = r.dev_role;
		dev_event ev = {r.flags, &dev};
		m_.t0 = lv_test_clock_now_ms();
		console_capture cap;
		EXPECT_EQ(dev_update_cb(&ev, ind_), 0);
		cap.finish();
		EXPECT_EQ(cap.out().find("Dev " + std::string(40, 'c') + " updated") !=
		                  std::string::npos,
		          r.resend);
		EXPECT_EQ(advance(10000), (r.resend ? Calls{{"up", 5000}} : Calls{}));
	}

	/* a satellite does neither */
	uloop_timeout_cancel(&ind_->net_status_timer);
	place(ROLE_RE, MODE_ROUTER, 0);
	indicator_notify_done(ind_, 2);
	EXPECT_FALSE(ind_->net_status_timer.pending);
	EXPECT_EQ(notify_inet(ind_, true, nullptr), 0);
	EXPECT_EQ(advance(10000), Calls{});
}

TEST_F(ExchangeTest, SatelliteRequestsUntilTheStateArrivesAndThenFinishesBinding)
{
	place(ROLE_RE, MODE_ROUTER, CONN_OFFLINE | CONN_FAP_LOST, BINDING_RE);
	stub_zmpcli("exit 1"); /* the direct request fails: not repeated */
	set_connectivity(ind_, CONN_OFFLINE);
	// A timer due exactly at the end of the advance still fires, hence four calls in 9000 ms.
	EXPECT_EQ(advance(9000),
	          (Calls{{"request", 0}, {"request", 3000}, {"request", 6000}, {"request", 9000}}));
	// Nine virtual seconds take almost no real time, so the stub may still be running here.
	wait_zmp();

	// The delivered state clears the offline bit, completes the binding and ends the 3 s requests,
	// as the silent 30 s below show.
	indicator_set_inet(ind_, true);
	EXPECT_EQ(ind_->conn, 0u);
	EXPECT_EQ(ind_->binding, BINDING_DONE);
	EXPECT_EQ(advance(30000), Calls{});

	/* the main AP is lost: 8 s later the satellite counts itself offline */
	m_.t0 = lv_test_clock_now_ms();
	set_connectivity(ind_, CONN_FAP_LOST);
	// One millisecond short of the limit, so the next step pins the change to exactly 8000 ms.
	EXPECT_EQ(advance(7999), Calls{});
	EXPECT_EQ(ind_->conn, CONN_FAP_LOST);
	advance(1);
	EXPECT_EQ(ind_->conn, CONN_FAP_LOST | CONN_OFFLINE);

	/* a state delivered within the 8 s cancels that */
	set_connectivity(ind_, 0);
	advance(0);
	indicator_set_inet(ind_, true);
	set_connectivity(ind_, CONN_FAP_LOST);
	advance(4000);
	indicator_set_inet(ind_, true);
	// This reaches 14 s after the loss, well past the 8 s at which the offline bit would have been
	// set.
	advance(10000);
	EXPECT_EQ(ind_->conn, CONN_FAP_LOST);
}

TEST_F(ExchangeTest, WithoutMessengerASatelliteKeepsAsking)
{
	place(ROLE_RE, MODE_ROUTER, CONN_OFFLINE | CONN_FAP_LOST);
	ind_->messenger = nullptr;
	// SetUp puts the level back to INFO for the next test.
	lv_log_set_level(LV_LOG_DBG);
	console_capture cap;
	set_connectivity(ind_, CONN_OFFLINE);
	lv_test_clock_advance(6000);
	cap.finish();
	size_t n = 0;
	for (size_t p = 0;
	     (p = cap.out().find("[msger_request_inet] MESSENGER NULL", p)) != std::string::npos;
	     p++)
		n++;
	// Attempts at 0, 3000 and 6000 ms: a missing messenger does not stop the retry timer.
	EXPECT_EQ(n, 3u);
	EXPECT_TRUE(ind_->net_status_timer.pending);
	EXPECT_EQ(notify_inet(ind_, true, nullptr), 0); /* a satellite: nothing to send */
	ind_->role = ROLE_FAP;
	// The main AP does have something to send, so here the missing messenger is reported as a
	// failure.
	EXPECT_EQ(notify_inet(ind_, true, nullptr), 1);
}

TEST_F(ExchangeTest, ApRoleIsSetOfflineAgainAtOnce)
{
	place(ROLE_AP, MODE_ROUTER, CONN_FAP_LOST | CONN_OFFLINE);
	set_connectivity(ind_, 0);
	// The offline bit is cleared first and comes back only when the loop runs, through a timer
	// that is due at once.
	EXPECT_EQ(ind_->conn, CONN_FAP_LOST);
	advance(0);
	EXPECT_EQ(ind_->conn, CONN_FAP_LOST | CONN_OFFLINE);
	EXPECT_EQ(m_.calls, Calls{});
}

TEST_F(ExchangeTest, TargetedNotificationsInApModeShareOneMinute)
{
	struct row {
		int satellites;
		int64_t period;
	};
	// One and two satellites divide the minute evenly. Five get 10000 and not 60000 / 5 = 12000,
	// and seven get 10000 as well, so their round takes 70 s.
	for (row r : {row{1, 60000}, row{2, 30000}, row{5, 10000}, row{7, 10000}}) {
		SCOPED_TRACE(r.satellites);
		write_devices(r.satellites);
		// Dropping the cached list makes the timer build a new one from the file just written. The
		// pointer must be cleared, or the freed list would be used again.
		devlist_free(ind_->devlist);
		ind_->devlist = nullptr;
		place(ROLE_FAP, MODE_AP, 0);
		m_.t0 = lv_test_clock_now_ms();
		uloop_timeout_set(&ind_->devlist_timer, 0);
		Calls got = advance(r.period * r.satellites);
		Calls want;
		// One more call than there are satellites, to see the round start over: with two, "up:b"
		// at 0, "up:c" at 30000 and "up:b" again at 60000.
		for (int i = 0; i <= r.satellites; i++)
			want.push_back(
			        {"up:" + std::string(1, static_cast<char>('b' + i % r.satellites)),
			         r.period * i});
		EXPECT_EQ(got, want);
		// The timer rearms itself in AP mode and would otherwise carry over into the next row.
		uloop_timeout_cancel(&ind_->devlist_timer);
	}

	/* outside AP mode the list is made but nobody is notified */
	place(ROLE_FAP, MODE_ROUTER, 0);
	uloop_timeout_set(&ind_->devlist_timer, 0);
	EXPECT_EQ(advance(120000), Calls{});
	EXPECT_FALSE(ind_->devlist_timer.pending);

	/* no device list possible: retried every second */
	devlist_free(ind_->devlist);
	ind_->devlist = nullptr;
	fs::remove_all(devdir_);
	place(ROLE_FAP, MODE_AP, 0);
	console_capture cap;
	uloop_timeout_set(&ind_->devlist_timer, 0);
	lv_test_clock_advance(2500);
	cap.finish();
	EXPECT_NE(cap.err().find("Failed to allocate DEV_LIST"), std::string::npos);
	EXPECT_TRUE(ind_->devlist_timer.pending);
	// Attempts fail at 0, 1000 and 2000 ms, so at 2500 the next one is 500 ms away.
	EXPECT_EQ(uloop_timeout_remaining64(&ind_->devlist_timer), 500);
}

TEST_F(ExchangeTest, DirectAnswerTakesTheStateAndFinishesBinding)
{
	struct row {
		const char *answer;
		unsigned conn;
		int binding;
	};
	// Only an integer "conn" inside "result" is accepted. A string, a missing value or one at the
	// top level changes neither state nor binding. An accepted value touches only the offline bit:
	// CONN_FAP_LOST stays, and even an offline answer completes the binding.
	const row rows[] = {
	        {R"({"result":{"conn":0}})", CONN_FAP_LOST, BINDING_DONE},
	        {R"({"result":{"conn":1}})", CONN_FAP_LOST | CONN_OFFLINE, BINDING_DONE},
	        {R"({"result":{"conn":"0"}})", CONN_FAP_LOST | CONN_OFFLINE, BINDING_RE},
	        {R"({"result":{}})", CONN_FAP_LOST | CONN_OFFLINE, BINDING_RE},
	        {R"({"conn":0})", CONN_FAP_LOST | CONN_OFFLINE, BINDING_RE},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.answer);
		place(ROLE_RE, MODE_ROUTER, CONN_FAP_LOST | CONN_OFFLINE, BINDING_RE);
		struct blob_buf b = {};
		blob_buf_init(&b, 0);
		ASSERT_TRUE(blobmsg_add_json_from_string(&b, r.answer));
		console_capture cap;
		// Called directly with a parsed answer, so no child process is involved. The buffer is
		// freed only afterwards, because the message lies inside it.
		zmpcli_data_cb(&ind_->zmp_link, b.head);
		cap.finish();
		blob_buf_free(&b);
		EXPECT_EQ(ind_->conn, r.conn);
		EXPECT_EQ(ind_->binding, r.binding);
	}
}

TEST_F(ExchangeTest, MainApBackWhileUnboundAsksItDirectly)
{
	/* the main AP's address comes from the ARP table; with no entry for
	 * its MAC the request goes without a peer */
	place(ROLE_RE, MODE_ROUTER, CONN_FAP_LOST | CONN_OFFLINE, BINDING_RE);
	snprintf(ind_->ap_mac, sizeof(ind_->ap_mac), "02:00:00:00:00:99");
	// The stub reads its input to the end before it answers, so the sender is not left writing to
	// a closed pipe.
	stub_zmpcli("cat >/dev/null; echo '{\"result\":{\"conn\":0}}'");
	// Dropping the lost bit while the binding is still BINDING_RE is what starts the direct
	// request.
	set_connectivity(ind_, CONN_OFFLINE);
	wait_zmp();
	std::ifstream in(dir_ + "/zmp_args");
	std::string args;
	std::getline(in, args);
	// No peer argument follows, since the MAC has no ARP entry.
	EXPECT_EQ(args, "-o 0xc442");
	EXPECT_EQ(ind_->conn, 0u);
	EXPECT_EQ(ind_->binding, BINDING_DONE);

	/* bound already: no direct request */
	fs::remove(dir_ + "/zmp_args");
	// The same loss and return as before, but with the binding done. The old argument file was
	// removed first, so its absence shows that the stub did not run.
	set_connectivity(ind_, CONN_FAP_LOST);
	set_connectivity(ind_, 0);
	EXPECT_FALSE(ind_->zmp_link.busy);
	EXPECT_FALSE(fs::exists(dir_ + "/zmp_args"));
}

} // namespace
