/* The main-AP detector on a satellite: the main AP is the peer namespace
 * "fap" (192.0.2.2, MAC 02:00:00:00:0f:01) behind br-lan (192.0.2.1); wifi0 is
 * a veth whose traffic the test makes. The ARP table, /proc/net/dev and
 * /tmp/work_mode are the sandbox's own; time runs on the test clock. Runs
 * inside a sandbox, one case per run, started by fap_detector_component_test. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "component/probe/icmp_peer.h"
#include "detect/fap_detector.h"
#include "platform/testing/lv_test_clock.h"
#include "probe/ping_query.h"
#include "watch/file_watch.h"

using namespace icmptest;

namespace
{

constexpr const char *k_fap_mac = "02:00:00:00:0f:01";
constexpr const char *k_fap_ip = "192.0.2.2";

struct result {
	int value;
	int64_t at_ms;
};
std::vector<result> g_results;
int g_owner;

void on_result(struct detector *dt, int value)
{
	EXPECT_EQ(dt->owner, &g_owner);
	g_results.push_back({value, lv_test_clock_now_ms()});
}

void write_work_mode(const std::string &json)
{
	FILE *f = fopen("/tmp/work_mode.new", "w");
	ASSERT_NE(f, nullptr);
	fputs(json.c_str(), f);
	fclose(f);
	ASSERT_EQ(rename("/tmp/work_mode.new", "/tmp/work_mode"), 0);
}

std::string satellite(const char *mac)
{
	return std::string(R"({"work_mode":"RE","net_type":"RE","link2ap":1,"cap_mac":")") + mac +
	       R"("})";
}

void echo_answered(bool on)
{
	ASSERT_TRUE(
	        sysctl_in_netns("fap", "/proc/sys/net/ipv4/icmp_echo_ignore_all", on ? "0" : "1"));
}

/* Sends this many bytes of Ethernet frames out of a Wi-Fi interface. */
void push_wifi(size_t bytes, const char *ifname = "wifi0")
{
	const int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
	ASSERT_GE(s, 0);
	sockaddr_ll to{};
	to.sll_family = AF_PACKET;
	to.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
	to.sll_halen = ETH_ALEN;
	memset(to.sll_addr, 0xFF, ETH_ALEN);
	uint8_t frame[1024] = {};
	memset(frame, 0xFF, ETH_ALEN);
	frame[12] = 0x88; /* local experimental EtherType */
	frame[13] = 0xB5;
	for (size_t sent = 0; sent < bytes; sent += sizeof(frame))
		ASSERT_EQ(sendto(s, frame, sizeof(frame), 0, reinterpret_cast<sockaddr *>(&to),
		                 sizeof(to)),
		          static_cast<ssize_t>(sizeof(frame)));
	close(s);
}

/* The flags of the kernel's ARP entry for ip (0 for an incomplete or failed
 * one), -1 without an entry. */
int arp_flags(const char *ip)
{
	FILE *f = fopen("/proc/net/arp", "re");
	if (!f)
		return -1;
	char line[256];
	int flags = -1;
	const size_t len = strlen(ip);
	while (flags < 0 && fgets(line, sizeof(line), f)) {
		unsigned type = 0, v = 0;
		if (strncmp(line, ip, len) == 0 && line[len] == ' ' &&
		    sscanf(line + len, "%x %x", &type, &v) == 2)
			flags = static_cast<int>(v);
	}
	fclose(f);
	return flags;
}

bool arp_complete(const char *ip)
{
	return arp_flags(ip) > 0;
}

/* Something to send to ip (a datagram to the discard port): the kernel
 * resolves the address as for any unicast. */
void send_to(const char *ip)
{
	const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(s, 0);
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(9);
	ASSERT_EQ(inet_pton(AF_INET, ip, &to.sin_addr), 1);
	EXPECT_EQ(sendto(s, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 1);
	close(s);
}

/* The satellite learns the main AP's MAC as on any network: it has something
 * to send there and the main AP answers the kernel's ARP request. */
void learn_main_ap()
{
	send_to(k_fap_ip);
	ASSERT_TRUE(pump_until([] { return arp_complete(k_fap_ip); }, 3000));
}

/* The main AP stops answering altogether, ARP included, or answers again. */
void main_ap_answers(bool on)
{
	ASSERT_TRUE(
	        sysctl_in_netns("fap", "/proc/sys/net/ipv4/conf/veth1/arp_ignore", on ? "0" : "8"));
	echo_answered(on);
}

/* The satellite's neighbour timers on br-lan, shortened from the defaults
 * (about 30 s reachable, 5 s delay, 3 probes 1 s apart) so that the entry of
 * a silent main AP fails within a few seconds: reachable for 0.5 s on
 * average, the first probe 1 s after traffic found it stale, two probes
 * 200 ms apart. */
void shorten_neighbour_timers()
{
	const struct {
		const char *name, *value;
	} timers[] = {
	        {"base_reachable_time_ms", "500"},
	        {"delay_first_probe_time", "1"},
	        {"retrans_time_ms", "200"},
	        {"ucast_solicit", "2"},
	        {"mcast_solicit", "2"},
	};
	for (const auto &t : timers) {
		FILE *f = fopen((std::string("/proc/sys/net/ipv4/neigh/br-lan/") + t.name).c_str(),
		                "we");
		ASSERT_NE(f, nullptr) << t.name;
		fputs(t.value, f);
		ASSERT_EQ(fclose(f), 0) << t.name;
	}
}

constexpr size_t mbit_per_s(double mbit)
{
	return static_cast<size_t>(mbit * (1 << 20) / 8);
}

class FapDetector : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(file_watch_init(), 0);
		lv_test_clock_start();
		g_results.clear();
		dt_ = fap_detector_alloc(on_result);
		ASSERT_NE(dt_, nullptr);
	}
	void TearDown() override
	{
		if (dt_)
			dt_->free(dt_);
		EXPECT_EQ(g_ping_sock.refs, 0);
		EXPECT_EQ(g_ping_sock.ufd.fd, -1);
		lv_test_clock_stop();
		file_watch_destroy();
	}
	fap_detector *fd() const
	{
		return reinterpret_cast<fap_detector *>(dt_);
	}
	void start()
	{
		dt_->start(dt_, &g_owner);
	}
	/* one second of the timer trigger; replies already on their way are read */
	void tick()
	{
		lv_test_clock_advance(1000);
	}
	static bool wait_results(size_t n)
	{
		return pump_until([n] { return g_results.size() >= n; }, 3000, g_ping_sock.ufd.fd);
	}
	int queries() const
	{
		int n = 0;
		QUERY *q;
		list_for_each_entry(q, &fd()->queries, link) n++;
		return n;
	}
	int running_queries() const
	{
		int n = 0;
		QUERY *q;
		list_for_each_entry(q, &fd()->queries, link) n += q->running;
		return n;
	}
	/* ticks until just before the nth result would be due, checking that
	 * nothing was reported, then one more tick that must report */
	void expect_first_report_after(int ticks, int value)
	{
		for (int i = 1; i < ticks; i++) {
			tick();
			ASSERT_TRUE(g_results.empty()) << "reported at tick " << i;
		}
		tick();
		ASSERT_EQ(g_results.size(), 1u) << "at tick " << ticks;
		EXPECT_EQ(g_results[0].value, value);
	}

	struct detector *dt_ = nullptr;
};

/* Above 3 Mbit/s of Wi-Fi traffic the link counts as alive and no echo
 * request goes out; below it the main AP is pinged. */
TEST_F(FapDetector, WifiTrafficAboveTheThresholdSkipsThePing)
{
	learn_main_ap();
	write_work_mode(satellite(k_fap_mac));
	echo_answered(false); /* only the rate can make a success */
	start();
	for (int i = 0; i < 3; i++) {
		push_wifi(mbit_per_s(5));
		tick();
		ASSERT_EQ(g_results.size(), static_cast<size_t>(i + 1));
		EXPECT_EQ(g_results.back().value, DT_SUCCEEDED);
		EXPECT_GT(fd()->speed, 4.5);
	}
	EXPECT_EQ(queries(), 0);
	EXPECT_EQ(g_ping_sock.ufd.fd, -1);

	echo_answered(true);
	push_wifi(mbit_per_s(1));
	tick();
	EXPECT_LT(fd()->speed, 1.5);
	EXPECT_EQ(queries(), 1); /* pinged */
	ASSERT_TRUE(wait_results(4));
	EXPECT_EQ(g_results.back().value, DT_SUCCEEDED);
}

/* Without a usable address of the main AP every check fails at once: the
 * sixth failure in a row is the first reported, then every further one. */
TEST_F(FapDetector, NoAddressOfTheMainApFailsFromTheSixthCheckOn)
{
	struct variant {
		const char *what;
		const char *work_mode; /* null: no file */
	} const variants[] = {
	        {"no work_mode file", nullptr},
	        {"not linked to the main AP",
	         R"({"work_mode":"RE","link2ap":0,"cap_mac":"02:00:00:00:0f:01"})"},
	        {"MAC not in the ARP table",
	         R"({"work_mode":"RE","link2ap":1,"cap_mac":"02:00:00:00:0f:99"})"},
	        {"zero MAC of an incomplete entry",
	         R"({"work_mode":"RE","link2ap":1,"cap_mac":"00:00:00:00:00:00"})"},
	};
	/* nobody has this address: the kernel's entry for it is incomplete, all-zero
	 * MAC and flags 0, then failed */
	send_to("192.0.2.9");
	ASSERT_TRUE(pump_until([] { return arp_flags("192.0.2.9") == 0; }, 3000));
	for (const variant &v : variants) {
		SCOPED_TRACE(v.what);
		if (v.work_mode)
			write_work_mode(v.work_mode);
		else
			unlink("/tmp/work_mode");
		g_results.clear();
		start(); /* the first failure */
		expect_first_report_after(FAP_FAILURE_GRACE, DT_FAILED);
		tick();
		ASSERT_EQ(g_results.size(), 2u);
		EXPECT_EQ(g_results[1].value, DT_FAILED);
		EXPECT_EQ(queries(), 0);
		dt_->stop(dt_);
	}
}

/* A main AP that stops answering: each run times out 4 s after its request,
 * the sixth timeout in a row is reported; one answered run reports success
 * at once. A stop drops the runs in flight without a result, and the next
 * start counts from 0. */
TEST_F(FapDetector, SilentMainApIsReportedAfterSixTimeouts)
{
	learn_main_ap();
	write_work_mode(satellite(k_fap_mac));
	echo_answered(false);
	start(); /* the rate has no time base yet: no check */
	EXPECT_EQ(queries(), 0);
	/* runs go out at 1, 2, 3 ... s and time out at 5, 6, 7 ... s */
	expect_first_report_after(4 + FAP_FAILURE_GRACE + 1, DT_TIMEOUT);
	EXPECT_LE(queries(), 5) << "idle probes are reused";

	/* answered again: the next run reports success at once (the older runs
	 * still out go on timing out, and reporting, until then) */
	echo_answered(true);
	tick();
	ASSERT_TRUE(pump_until([] { return g_results.back().value == DT_SUCCEEDED; }, 3000,
	                       g_ping_sock.ufd.fd));
	EXPECT_EQ(fd()->failures, 0);

	/* the runs still out time out one by one: counted, not reported */
	echo_answered(false);
	const size_t reported = g_results.size();
	for (int i = 0; i < 3; i++)
		tick();
	EXPECT_EQ(g_results.size(), reported);
	EXPECT_GT(fd()->failures, 0);

	dt_->stop(dt_);
	EXPECT_EQ(running_queries(), 0);
	EXPECT_EQ(g_ping_sock.ufd.fd, -1);
	lv_test_clock_advance(2 * PING_TIMEOUT_MS);
	EXPECT_EQ(g_results.size(), reported);

	start();
	EXPECT_EQ(fd()->failures, 0);
	g_results.clear();
	expect_first_report_after(4 + FAP_FAILURE_GRACE + 1, DT_TIMEOUT);
}

/* A run that ends at its time limit with one reply of two is a success. */
TEST_F(FapDetector, OneReplyOfTwoIsASuccess)
{
	learn_main_ap();
	write_work_mode(satellite(k_fap_mac));
	fake_peer peer("fap", k_fap_ip); /* no forgeries from elsewhere here */
	ASSERT_TRUE(peer.ok());
	start();
	tick();
	echo_request first, second;
	ASSERT_TRUE(peer.next_request(first, 2000));
	ASSERT_TRUE(peer.next_request(second, 2000));
	ASSERT_TRUE(peer.reply(first));
	ASSERT_TRUE(pump_until(
	        [this] {
		        return running_queries() == 1 && queries() == 1 &&
		               reinterpret_cast<PING_QUERY *>(fd()->queries.next)->received == 1;
	        },
	        2000, g_ping_sock.ufd.fd));
	EXPECT_TRUE(g_results.empty());
	lv_test_clock_advance(PING_TIMEOUT_MS);
	ASSERT_FALSE(g_results.empty());
	EXPECT_EQ(g_results[0].value, DT_SUCCEEDED);
	dt_->stop(dt_);
}

/* A new cap_mac in /tmp/work_mode counts from the next check on, without a
 * restart. */
TEST_F(FapDetector, CapMacChangeTakesEffectAtTheNextCheck)
{
	learn_main_ap();
	write_work_mode(satellite(k_fap_mac));
	start();
	tick();
	ASSERT_TRUE(wait_results(1));
	EXPECT_EQ(g_results[0].value, DT_SUCCEEDED);

	write_work_mode(satellite("02:00:00:00:0f:99"));
	ASSERT_TRUE(pump_until(
	        [this] {
		        return fd()->cap_mac && std::string(fd()->cap_mac) == "02:00:00:00:0f:99";
	        },
	        3000));
	g_results.clear();
	expect_first_report_after(FAP_FAILURE_GRACE + 1, DT_FAILED);

	write_work_mode(satellite(k_fap_mac));
	ASSERT_TRUE(pump_until(
	        [this] { return fd()->cap_mac && std::string(fd()->cap_mac) == k_fap_mac; }, 3000));
	tick();
	ASSERT_TRUE(wait_results(2));
	EXPECT_EQ(g_results[1].value, DT_SUCCEEDED);
}

/* The main AP goes silent, ARP included, until the kernel has given up on
 * its neighbour entry (failed: no MAC, flags 0); when it answers again the
 * satellite finds it at the next check: the burst goes to the address last
 * found for the MAC and the kernel resolves the entry as for any unicast. */
TEST_F(FapDetector, MainApIsFoundAgainAfterItsEntryFailed)
{
	shorten_neighbour_timers();
	learn_main_ap();
	write_work_mode(satellite(k_fap_mac));
	start();
	tick();
	ASSERT_TRUE(wait_results(1));
	EXPECT_EQ(g_results[0].value, DT_SUCCEEDED);

	/* checks go on once a second; the entry goes stale, the probes the
	 * checks' traffic sets off go unanswered, and it fails */
	main_ap_answers(false);
	bool failed = false;
	for (int i = 0; i < 30 && !failed; i++) {
		tick();
		failed = pump_until([] { return !arp_complete(k_fap_ip); }, 500);
	}
	ASSERT_TRUE(failed) << "the entry of the silent main AP never failed";
	/* checks that find no entry: the main AP is reported lost */
	for (int i = 0; i < 4 + FAP_FAILURE_GRACE + 1; i++)
		tick();
	ASSERT_FALSE(arp_complete(k_fap_ip));
	ASSERT_NE(g_results.back().value, DT_SUCCEEDED);
	EXPECT_GT(fd()->failures, FAP_FAILURE_GRACE);

	/* one check after it answers again, its success is reported (a run
	 * still out may time out first, counted and reported as before) */
	main_ap_answers(true);
	tick();
	EXPECT_TRUE(pump_until([] { return g_results.back().value == DT_SUCCEEDED; }, 3000,
	                       g_ping_sock.ufd.fd))
	        << "the main AP answers again but is not found";
	EXPECT_TRUE(arp_complete(k_fap_ip));
	EXPECT_EQ(fd()->failures, 0);
}

/* A satellite started while cut off has never had traffic for its main AP,
 * so no entry holds the MAC. While none does, each check fails and the
 * default gateway is pinged; once the gateway answers, its entry is learnt
 * and, when it carries the main AP's MAC, the next check pings it. A gateway
 * with another MAC is no main AP: its replies count for nothing. */
TEST_F(FapDetector, MainApNeverSeenIsLearntThroughTheDefaultGateway)
{
	ASSERT_EQ(run({"ip", "route", "add", "default", "via", k_fap_ip, "dev", "br-lan"}), 0);
	const struct {
		const char *cap_mac;
		bool found;
	} cases[] = {{k_fap_mac, true}, {"02:00:00:00:0f:99", false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.cap_mac);
		ASSERT_EQ(run({"ip", "neigh", "flush", "dev", "br-lan"}), 0);
		main_ap_answers(false);
		write_work_mode(satellite(c.cap_mac));
		g_results.clear();
		start();
		for (int i = 0; i < 4 + FAP_FAILURE_GRACE + 1; i++)
			tick();
		ASSERT_FALSE(g_results.empty());
		for (const result &r : g_results)
			EXPECT_EQ(r.value, DT_FAILED);
		EXPECT_EQ(running_queries(), 0); /* no check could ping anything */

		main_ap_answers(true);
		bool learnt = false;
		for (int i = 0; i < 6 && !learnt; i++) {
			tick();
			learnt = pump_until([] { return arp_complete(k_fap_ip); }, 500,
			                    g_ping_sock.ufd.fd);
		}
		ASSERT_TRUE(learnt) << "the gateway was not pinged";
		tick();
		const bool found = pump_until([] { return g_results.back().value == DT_SUCCEEDED; },
		                              1500, g_ping_sock.ufd.fd);
		EXPECT_EQ(found, c.found);
		EXPECT_EQ(fd()->failures == 0, c.found);
		dt_->stop(dt_);
	}
}

/* A second Wi-Fi interface that goes away (its counters with it) while the
 * main AP is silent is no traffic: the checks go on pinging, the main AP is
 * reported lost on schedule and nothing reports it reachable. */
TEST_F(FapDetector, RemovedWifiInterfaceIsNoTraffic)
{
	learn_main_ap();
	write_work_mode(satellite(k_fap_mac));
	echo_answered(false);
	ASSERT_EQ(run({"ip", "link", "add", "wifi1", "type", "veth", "peer", "name", "wifi1p"}), 0);
	ASSERT_EQ(run({"ip", "link", "set", "wifi1", "up"}), 0);
	ASSERT_EQ(run({"ip", "link", "set", "wifi1p", "up"}), 0);
	push_wifi(64 * 1024, "wifi1");
	start(); /* the rate's baseline holds wifi1's counters */
	tick();
	ASSERT_EQ(run({"ip", "link", "del", "wifi1"}), 0);
	/* runs went out at 1, 2, ... s: the sixth timeout is at 10 s */
	for (int i = 2; i <= 4 + FAP_FAILURE_GRACE + 1; i++) {
		tick();
		EXPECT_LT(fd()->speed, 1.0) << "at tick " << i;
	}
	ASSERT_FALSE(g_results.empty());
	for (const result &r : g_results)
		EXPECT_EQ(r.value, DT_TIMEOUT);
}

/* No route to the main AP any more: it is in the ARP table but no request
 * can go out. Those checks fail, so the loss is reported like any other. */
TEST_F(FapDetector, RequestsThatCannotGoOutAreFailures)
{
	learn_main_ap();
	ASSERT_EQ(run({"ip", "route", "del", "192.0.2.0/24", "dev", "br-lan"}), 0);
	ASSERT_TRUE(arp_complete(k_fap_ip));
	write_work_mode(satellite(k_fap_mac));
	start();
	expect_first_report_after(FAP_FAILURE_GRACE + 1, DT_FAILED);
	EXPECT_EQ(running_queries(), 0);
}

} // namespace
