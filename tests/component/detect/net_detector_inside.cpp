/* The Internet detector on the test clock: real DNS sockets to a responder of
 * our own, a real bus daemon, the kernel's route and ARP tables, counters from
 * libfwdstat. Runs inside a sandbox (its /tmp, /var/run and network namespace,
 * with br-wan, a default route and the gateway's ARP entry), one case per run,
 * started by net_detector_component_test. */

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <libubus.h>
extern "C" {
#include <libubox/blobmsg.h>
}

#include "component/probe/dns_responder.h"
#include "core/bus.h"
#include "core/container_of.h"
#include "detect/fwd_stat_trigger.h"
#include "detect/net_detector.h"
#include "probe/nameservers.h"
#include "platform/testing/lv_test_clock.h"
#include "process.h"
#include "watch/file_watch.h"

using namespace dnstest;

namespace
{

constexpr const char *k_dns_ip = "127.0.0.53";
constexpr const char *k_gw_ip = "198.51.100.1";
constexpr const char *k_mac_a = "02:00:5e:00:00:01";
constexpr const char *k_mac_b = "02:00:5e:00:00:02";

struct result {
	int value;
	int64_t at_ms; /* virtual */
};
std::vector<result> g_results;

void on_result(struct detector *, int r)
{
	g_results.push_back({r, lv_test_clock_now_ms()});
}

struct online_event {
	int status;
	uint32_t nameserver;
};
std::vector<online_event> g_events;

void on_event(struct ubus_context *, struct ubus_event_handler *, const char *,
              struct blob_attr *msg)
{
	enum { STATUS, NS, MAX };
	static const blobmsg_policy policy[MAX] = {{"status", BLOBMSG_TYPE_INT32},
	                                           {"nameserver", BLOBMSG_TYPE_INT32}};
	blob_attr *tb[MAX] = {};
	blobmsg_parse(policy, MAX, tb, blob_data(msg), static_cast<unsigned>(blob_len(msg)));
	if (!tb[STATUS] || !tb[NS])
		return;
	g_events.push_back(
	        {static_cast<int>(blobmsg_get_u32(tb[STATUS])), blobmsg_get_u32(tb[NS])});
}

std::string read_text(const char *path)
{
	std::ifstream f(path);
	return std::string((std::istreambuf_iterator<char>(f)), {});
}

void write_text(const char *path, const std::string &text)
{
	std::ofstream(path) << text;
}

ino_t inode(const char *path)
{
	struct stat st {
	};
	return stat(path, &st) == 0 ? st.st_ino : 0;
}

/* a command with a fixed argument vector; its exit status */
int run(std::vector<std::string> argv)
{
	std::vector<char *> av;
	for (auto &a : argv)
		av.push_back(a.data());
	av.push_back(nullptr);
	pid_t pid = -1;
	if (posix_spawnp(&pid, av[0], nullptr, nullptr, av.data(), environ) != 0)
		return -1;
	int status = -1;
	waitpid(pid, &status, 0);
	return status;
}

class NetDetectorInside : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		setenv("LV_FWDSTAT_FILE", "/tmp/fwd_counters", 1); /* read by libfwdstat */
		write_text("/tmp/resolv.conf.auto", std::string("nameserver ") + k_dns_ip + "\n");
		counters(1000, 1000);
		ASSERT_EQ(uloop_init(), 0);
		ASSERT_EQ(file_watch_init(), 0);
		ASSERT_TRUE(r_.listen(k_dns_ip));
		ASSERT_TRUE(r_.listen("127.0.0.1")); /* the node's own resolver */
		g_results.clear();
		g_events.clear();
	}
	void TearDown() override
	{
		detector_call_free(dt_);
		if (g_ubus.ctx) {
			ubus_free(g_ubus.ctx);
			g_ubus.ctx = nullptr;
		}
		if (listener_)
			ubus_free(listener_);
		bus_.stop();
		file_watch_destroy();
		lv_test_clock_stop();
	}

	/* our own bus daemon, the process-wide context on it and a listener of
	 * "lv.online"; all before the clock is virtual */
	void start_bus()
	{
		ASSERT_TRUE(bus_.start("/var/run")) << "ubusd did not come up";
		g_ubus.ctx = ubus_connect(bus_.socket().c_str());
		ASSERT_NE(g_ubus.ctx, nullptr);
		g_ubus.ctx->connection_lost = [](ubus_context *) {};
		ubus_add_uloop(g_ubus.ctx);
		listener_ = ubus_connect("/var/run/ubus.sock");
		ASSERT_NE(listener_, nullptr);
		listener_->connection_lost = [](ubus_context *) {};
		ubus_add_uloop(listener_);
		ev_.cb = on_event;
		ASSERT_EQ(ubus_register_event_handler(listener_, &ev_, "lv.online"), 0);
	}
	/* the detector, with a forwarding-statistics trigger as the Indicator
	 * makes it outside AP mode when fwd is set; then the clock goes virtual */
	void make(bool fwd)
	{
		dt_ = net_detector_alloc(on_result);
		ASSERT_NE(dt_, nullptr);
		if (fwd) {
			fwd_ = fwd_stat_trigger_alloc(FWD_STAT_SAMPLE_IDLE,
			                              FWD_STAT_SAMPLE_IDLE | TRIG_FAST);
			ASSERT_EQ(detector_call_add_trig(dt_, fwd_), 0);
		}
		lv_test_clock_start();
	}
	net_detector *nd() const
	{
		return LV_CONTAINER_OF(dt_, net_detector, head);
	}
	void counters(uint64_t rx, uint64_t tx)
	{
		rx_ = rx;
		tx_ = tx;
		write_text("/tmp/fwd_counters",
		           std::to_string(rx) + " " + std::to_string(tx) + "\n");
	}
	/* what is due now, until pred holds; datagrams and bus messages from the
	 * other processes may take a little real time to arrive */
	static bool settle(const std::function<bool()> &pred)
	{
		for (int i = 0; i < 400; i++) {
			lv_test_clock_run_due();
			if (pred())
				return true;
			poll(nullptr, 0, 5);
		}
		return false;
	}
	/* the clock moves by ms in steps, each settled */
	static void advance(int64_t ms, int64_t step = 1000)
	{
		for (int64_t done = 0; done < ms; done += step) {
			lv_test_clock_advance(std::min(step, ms - done));
			settle([] { return true; });
			poll(nullptr, 0, 2); /* loopback answers of that step */
			lv_test_clock_run_due();
		}
	}
	bool results(size_t n)
	{
		return settle([n] { return g_results.size() >= n; });
	}
	bool events(size_t n)
	{
		return settle([n] { return g_events.size() >= n; });
	}

	responder r_;
	struct detector *dt_ = nullptr;
	struct trigger *fwd_ = nullptr;
	struct ubus_context *listener_ = nullptr;
	struct ubus_event_handler ev_ {
	};
	lv::Bus bus_;
	uint64_t rx_ = 0, tx_ = 0;
};

TEST_F(NetDetectorInside, SuccessesEventsAndOnceOnline)
{
	start_bus();
	make(true);
	detector_call_start(dt_, this);
	EXPECT_EQ(read_text("/tmp/once_online"), "0\n") << "written at start";
	ASSERT_TRUE(results(1));
	EXPECT_EQ(g_results[0].value, DT_SUCCEEDED);
	EXPECT_EQ(read_text("/tmp/once_online"), "1\n");
	EXPECT_EQ(g_once_online, 1);
	EXPECT_EQ(fwd_->flags, FWD_STAT_SAMPLE_IDLE) << "slow after a success";
	EXPECT_STREQ(nd()->gw_mac, k_mac_a);
	ASSERT_TRUE(events(1));
	EXPECT_EQ(g_events[0].status, 0);
	EXPECT_EQ(g_events[0].nameserver, 0x7F000035u) << "127.0.0.53 in host order";

	/* a second success: a second event, but once_online is not written again */
	const ino_t written = inode("/tmp/once_online");
	EXPECT_EQ(detector_call_detect(dt_), 0);
	ASSERT_TRUE(results(2));
	EXPECT_EQ(g_results[1].value, DT_SUCCEEDED);
	ASSERT_TRUE(events(2));
	EXPECT_EQ(inode("/tmp/once_online"), written);

	/* no nameserver known (server 0): the node's own resolver answers, no
	 * event; the next success with a nameserver gives the third event */
	nameservers[0] = 0;
	ns_count = 0;
	EXPECT_EQ(detector_call_detect(dt_), 0);
	ASSERT_TRUE(results(3));
	EXPECT_EQ(g_results[2].value, DT_SUCCEEDED);
	EXPECT_EQ(nd()->query.server, 0u);
	EXPECT_EQ(send_event_online(0, 0), UBUS_STATUS_NO_DATA);
	write_text("/tmp/resolv.conf.auto", "nameserver 127.0.0.54\nnameserver 127.0.0.53\n");
	ASSERT_TRUE(r_.listen("127.0.0.54"));
	advance(NET_DT_RESOLV_DELAY_S * 1000); /* the file trigger's check */
	ASSERT_TRUE(results(4));
	ASSERT_TRUE(events(3));
	EXPECT_EQ(g_events.size(), 3u);
	EXPECT_EQ(g_events[2].nameserver, 0x7F000036u);

	/* with the bus gone a success still reaches the file and the owner */
	bus_.stop();
	ASSERT_TRUE(settle([] { return g_ubus.ctx->sock.eof; }));
	EXPECT_EQ(send_event_online(0, 1), UBUS_STATUS_CONNECTION_FAILED);
	unlink("/tmp/once_online");
	g_once_online = 0;
	EXPECT_EQ(detector_call_detect(dt_), 0);
	ASSERT_TRUE(results(5));
	EXPECT_EQ(g_results[4].value, DT_SUCCEEDED);
	EXPECT_EQ(read_text("/tmp/once_online"), "1\n");
}

TEST_F(NetDetectorInside, ResolverFileRewriteChecksThreeSecondsLater)
{
	make(false);
	detector_call_start(dt_, this);
	ASSERT_TRUE(results(1));
	ASSERT_EQ(r_.queries.size(), 1u);

	write_text("/tmp/resolv.conf.auto", std::string("nameserver ") + k_dns_ip + "\n# new\n");
	advance(2999, 500);
	EXPECT_EQ(r_.queries.size(), 1u);
	advance(1);
	ASSERT_TRUE(results(2));
	EXPECT_EQ(r_.queries.size(), 2u);

	/* the same bytes again: no check, before or after the gateway's 10 s
	 * reading (which finds the MAC the success stored) */
	write_text("/tmp/resolv.conf.auto", std::string("nameserver ") + k_dns_ip + "\n# new\n");
	advance(NET_DT_GW_CHECK_MS);
	EXPECT_EQ(r_.queries.size(), 2u);
	/* a check asked for now is the next one the responder sees */
	EXPECT_EQ(detector_call_detect(dt_), 0);
	ASSERT_TRUE(results(3));
	EXPECT_EQ(r_.queries.size(), 3u);
}

TEST_F(NetDetectorInside, GatewayMacChangeChecksButTheFirstReadingDoesNot)
{
	r_.on_query = [](responder &, const seen_query &) {}; /* silence */
	make(false);
	detector_call_start(dt_, this);
	advance(9000);
	ASSERT_TRUE(results(1));
	EXPECT_EQ(g_results[0].value, DT_TIMEOUT);
	const size_t asked = r_.queries.size();
	EXPECT_EQ(asked, 3u);
	advance(1000); /* 10 s: the first reading is only stored */
	EXPECT_STREQ(nd()->gw_mac, k_mac_a);
	EXPECT_EQ(r_.queries.size(), asked);

	r_.on_query = nullptr; /* answers again */
	ASSERT_EQ(run({"ip", "neigh", "replace", k_gw_ip, "lladdr", k_mac_b, "dev", "br-wan", "nud",
	               "permanent"}),
	          0);
	advance(NET_DT_GW_CHECK_MS);
	ASSERT_TRUE(results(2));
	EXPECT_EQ(g_results[1].value, DT_SUCCEEDED);
	EXPECT_EQ(r_.queries.size(), asked + 1);
	EXPECT_STREQ(nd()->gw_mac, k_mac_b);

	/* a vanished gateway is a change too: the zero MAC */
	ASSERT_EQ(run({"ip", "neigh", "del", k_gw_ip, "dev", "br-wan"}), 0);
	advance(NET_DT_GW_CHECK_MS);
	ASSERT_TRUE(results(3));
	EXPECT_EQ(r_.queries.size(), asked + 2);
}

TEST_F(NetDetectorInside, StopDuringAQueryReportsNothingAndStartWritesZero)
{
	make(false);
	detector_call_start(dt_, this);
	ASSERT_TRUE(results(1));
	ASSERT_EQ(read_text("/tmp/once_online"), "1\n");

	r_.on_query = [](responder &r, const seen_query &q) {
		r.reply(q, responder::a_answer(q, {ipv4(93, 184, 216, 34)}), 2000);
	};
	EXPECT_EQ(detector_call_detect(dt_), 0);
	ASSERT_TRUE(settle([this] { return r_.queries.size() == 2; }));
	detector_call_stop(dt_);
	advance(20000); /* the late answer arrives, the attempts' timers would have run */
	EXPECT_EQ(g_results.size(), 1u);
	EXPECT_EQ(read_text("/tmp/once_online"), "1\n");

	r_.on_query = nullptr;
	detector_call_start(dt_, this);
	EXPECT_EQ(read_text("/tmp/once_online"), "0\n");
	ASSERT_TRUE(results(2));
	EXPECT_EQ(read_text("/tmp/once_online"), "1\n");
}

/* The upstream dies while the LAN keeps sending: tx moves, rx does not. Five
 * bad samples (50 s of slow polls) make the trigger ask; the silent resolver
 * lets the check time out; the detector reports it and goes fast. */
TEST_F(NetDetectorInside, DeadUpstreamWithTrafficFlowingEndsInATimeout)
{
	make(true);
	detector_call_start(dt_, this);
	ASSERT_TRUE(results(1));
	const int64_t online_at = g_results[0].at_ms;
	ASSERT_EQ(fwd_->flags, FWD_STAT_SAMPLE_IDLE);

	r_.on_query = [](responder &, const seen_query &) {};
	const size_t asked = r_.queries.size();
	for (int poll_no = 1; poll_no <= 5; poll_no++) {
		counters(rx_ + 2, tx_ + 100);
		advance(FWD_STAT_SLOW_MS);
		EXPECT_EQ(r_.queries.size(), asked + (poll_no == 5 ? 1 : 0)) << poll_no;
	}
	advance(9000); /* three attempts of 3 s */
	ASSERT_TRUE(results(2));
	EXPECT_EQ(g_results[1].value, DT_TIMEOUT);
	EXPECT_EQ(g_results[1].at_ms - online_at, 5 * FWD_STAT_SLOW_MS + 9000);
	EXPECT_EQ(fwd_->flags, FWD_STAT_SAMPLE_IDLE | TRIG_FAST);
	EXPECT_EQ(uloop_timeout_remaining64(
	                  &LV_CONTAINER_OF(fwd_, fwd_stat_trigger, head)->poll_timer) > 0,
	          true);
}

} // namespace
