/* Our TIPC layer in this process against a made-up peer node on the same LAN,
 * on the test clock. Runs inside a sandbox with br-lan up (started by
 * tipc_layer_test), one case per run, so each case sets the layer up afresh. */
#include <tipc.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libubox/uloop.h>

#include "platform/tipc/tipc_wire.h"
}
#include "platform/testing/lv_test_clock.h"

namespace
{

constexpr uint16_t k_port = 6780;
constexpr uint32_t k_online = 6777;
const std::string k_self_id(40, 's');
const char *const k_devlist = "/tmp/devlist";

/* Another node as seen on the wire: it sends states and reads ours. */
class Peer
{
      public:
	explicit Peer(std::string id) : id_(std::move(id))
	{
		fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		int one = 1;
		setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
		setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, "br-lan", 6);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_port = htons(k_port);
		EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
	}
	~Peer()
	{
		close(fd_);
	}
	Peer(const Peer &) = delete;
	Peer &operator=(const Peer &) = delete;

	uint32_t incarnation = 0x1234;
	uint32_t seq = 0;

	void send(const std::vector<uint32_t> &types, uint8_t flags = 0)
	{
		tipc_wire_state st{};
		st.flags = flags;
		st.incarnation = incarnation;
		st.seq = ++seq;
		st.hold_ms = 3000;
		snprintf(st.id, sizeof(st.id), "%s", id_.c_str());
		for (uint32_t t : types)
			st.services[st.count++] = {t, 100, 100};
		uint8_t buf[TIPC_WIRE_MAX];
		send_raw(buf, tipc_wire_encode(&st, buf));
	}
	void send_raw(const uint8_t *buf, size_t len)
	{
		sockaddr_in to{};
		to.sin_family = AF_INET;
		to.sin_port = htons(k_port);
		to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
		ASSERT_EQ(sendto(fd_, buf, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
		          static_cast<ssize_t>(len));
	}
	/* The layer's datagrams that arrived since the last call. */
	std::vector<tipc_wire_state> received()
	{
		std::vector<tipc_wire_state> out;
		uint8_t buf[TIPC_WIRE_MAX + 1];
		ssize_t n;
		while ((n = recv(fd_, buf, sizeof(buf), 0)) >= 0) {
			tipc_wire_state st;
			if (tipc_wire_decode(buf, static_cast<size_t>(n), &st) == 0 &&
			    st.incarnation != incarnation)
				out.push_back(st);
		}
		return out;
	}

      private:
	std::string id_;
	int fd_ = -1;
};

struct report {
	tipc_service_detector *detector;
	int state;
	int64_t at_ms;
};
std::vector<report> g_reports;

void record(tipc_service_detector *d, int state)
{
	EXPECT_EQ(d->state, state);
	g_reports.push_back({d, state, lv_test_clock_now_ms()});
}

tipc_multi_service service(uint32_t type, int8_t scope = TIPC_SCOPE_CLUSTER)
{
	tipc_multi_service s{};
	snprintf(s.name, sizeof(s.name), "%s", "Internet_online");
	s.family = TIPC_SERVICE_FAMILY;
	s.addrtype = TIPC_SERVICE_ADDRTYPE;
	s.scope = scope;
	s.type = type;
	s.lower = s.upper = 100;
	return s;
}

class Tipc : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		setenv("LV_TIPC_DEVLIST", k_devlist, 1);
		setenv("FWIDENT_DEV_ID", k_self_id.c_str(), 1);
		// the made-up peers send from this node's own address, a member
		write_devlist("{\"" + std::string(40, 'p') +
		              "\":{\"role\":\"RE\",\"ip\":\"192.0.2.1\"}}");
		lv_test_clock_start();
		uloop_init();
		g_reports.clear();
	}
	void TearDown() override
	{
		uloop_done();
		lv_test_clock_stop();
	}
	/* Starts a detector; its first report comes from the loop, not from here. */
	void watch(tipc_service_detector &d, uint32_t type)
	{
		size_t before = g_reports.size();
		ASSERT_EQ(init_tipc_service_detector(&d, record, type), 0);
		ASSERT_EQ(start_tipc_service_detector(&d), 0);
		EXPECT_EQ(g_reports.size(), before);
		lv_test_clock_run_due();
	}
	void write_devlist(const std::string &text)
	{
		FILE *f = fopen(k_devlist, "w");
		ASSERT_NE(f, nullptr);
		fputs(text.c_str(), f);
		fclose(f);
	}
};

TEST_F(Tipc, AnnouncesOnChangeRefreshesEverySecondAndAnswersWhenAsked)
{
	Peer peer(std::string(40, 'p'));
	tipc_multi_service online = service(k_online);
	ASSERT_EQ(tipc_multi_service_add(&online), 0);
	EXPECT_EQ(online.published, 1);
	auto got = peer.received();
	ASSERT_EQ(got.size(), 2u); // the first asks the others, then the service
	EXPECT_TRUE(got[0].flags & TIPC_WIRE_SOLICIT);
	EXPECT_EQ(got[1].count, 1);
	EXPECT_EQ(got[1].services[0].type, k_online);
	EXPECT_EQ(got[1].id, k_self_id);
	EXPECT_EQ(got[1].hold_ms, 3000u);
	EXPECT_EQ(got[1].seq, got[0].seq + 1);

	lv_test_clock_advance(999);
	EXPECT_TRUE(peer.received().empty());
	lv_test_clock_advance(1);
	EXPECT_EQ(peer.received().size(), 1u);
	lv_test_clock_advance(5000);
	got = peer.received();
	ASSERT_EQ(got.size(), 5u);
	for (auto &st : got)
		EXPECT_EQ(st.count, 1);

	ASSERT_EQ(tipc_multi_service_delete(&online), 0);
	EXPECT_EQ(online.published, 0);
	got = peer.received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].count, 0);

	// A node-scope service stays on the node; a record that is no service
	// address is refused.
	tipc_multi_service local = service(k_online + 5, TIPC_SCOPE_NODE);
	ASSERT_EQ(tipc_multi_service_add(&local), 0);
	tipc_multi_service bad = service(k_online);
	bad.family = 2;
	EXPECT_EQ(tipc_multi_service_add(&bad), -1);
	EXPECT_EQ(bad.published, 0);
	got = peer.received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].count, 0);

	peer.send({}, TIPC_WIRE_SOLICIT);
	lv_test_clock_run_due();
	EXPECT_EQ(peer.received().size(), 1u);
}

TEST_F(Tipc, DetectorReportsChangesOnlyAndForgetsASilentPeer)
{
	Peer peer(std::string(40, 'p'));
	tipc_service_detector d{};
	watch(d, k_online);
	ASSERT_EQ(g_reports.size(), 1u);
	EXPECT_EQ(g_reports[0].state, TIPC_SERVICE_ABSENT);

	peer.send({k_online});
	lv_test_clock_run_due();
	ASSERT_EQ(g_reports.size(), 2u);
	EXPECT_EQ(g_reports[1].state, TIPC_SERVICE_PRESENT);
	EXPECT_TRUE(is_service_connected(d.state));

	// Refreshes, repeats, a stale datagram and datagrams that are not ours
	// change nothing.
	for (int i = 0; i < 10; i++) {
		lv_test_clock_advance(1000);
		peer.send({k_online});
	}
	peer.seq -= 5;
	peer.send({});
	peer.seq += 5;
	const uint8_t junk[] = {'L', 'V', 'T', 'P', 1, 0, 3, 0};
	peer.send_raw(junk, sizeof(junk));
	lv_test_clock_run_due();
	EXPECT_EQ(g_reports.size(), 2u);

	int64_t last = lv_test_clock_now_ms();
	lv_test_clock_advance(2999);
	EXPECT_EQ(g_reports.size(), 2u);
	lv_test_clock_advance(1);
	ASSERT_EQ(g_reports.size(), 3u);
	EXPECT_EQ(g_reports[2].state, TIPC_SERVICE_ABSENT);
	EXPECT_EQ(g_reports[2].at_ms - last, 3000);

	// The peer restarted: its new incarnation counts whatever its numbers.
	peer.incarnation++;
	peer.seq = 0;
	peer.send({k_online});
	lv_test_clock_run_due();
	ASSERT_EQ(g_reports.size(), 4u);
	EXPECT_EQ(g_reports[3].state, TIPC_SERVICE_PRESENT);
	peer.send({});
	lv_test_clock_run_due();
	ASSERT_EQ(g_reports.size(), 5u);
	EXPECT_EQ(g_reports[4].state, TIPC_SERVICE_ABSENT);
}

/* What the messenger builds on: whatever a batch of datagrams held on the way,
 * each detector ends on the peer's last state and reports only a change. */
TEST_F(Tipc, ABatchEndsOnItsLastStateAndReportsOnlyChanges)
{
	Peer peer(std::string(40, 'p'));
	tipc_service_detector on{}, off{};
	watch(on, k_online);
	watch(off, k_online + 1);
	peer.send({k_online});
	lv_test_clock_run_due();
	ASSERT_EQ(g_reports.size(), 3u); // both absent, then online present

	// offline and back to online, read in one turn: nothing changed
	peer.send({k_online, k_online + 1});
	peer.send({k_online + 1});
	peer.send({k_online + 1, k_online});
	peer.send({k_online});
	lv_test_clock_run_due();
	EXPECT_EQ(g_reports.size(), 3u);

	// restarted at once with the other service, its withdrawal lost
	peer.incarnation++;
	peer.seq = 0;
	peer.send({k_online + 1});
	lv_test_clock_run_due();
	ASSERT_EQ(g_reports.size(), 5u);
	EXPECT_EQ(on.state, TIPC_SERVICE_ABSENT);
	EXPECT_EQ(off.state, TIPC_SERVICE_PRESENT);
}

TEST_F(Tipc, StopSilencesAndAStartReportsTheCurrentState)
{
	Peer peer(std::string(40, 'p'));
	tipc_service_detector d{}, other{};
	watch(d, k_online);
	watch(other, k_online + 1);
	peer.send({k_online});
	lv_test_clock_run_due();
	ASSERT_EQ(g_reports.size(), 3u);

	// A change due but not yet delivered is dropped with the stop.
	peer.send({k_online + 1});
	ASSERT_EQ(stop_tipc_service_detector(&d), 0);
	EXPECT_EQ(stop_tipc_service_detector(&d), 0);
	lv_test_clock_advance(5000);
	ASSERT_EQ(g_reports.size(), 5u); // the other detector: present, then absent again
	for (size_t i = 3; i < g_reports.size(); i++)
		EXPECT_EQ(g_reports[i].detector, &other);

	peer.send({k_online});
	lv_test_clock_run_due();
	ASSERT_EQ(start_tipc_service_detector(&d), 0);
	EXPECT_EQ(start_tipc_service_detector(&d), 0);
	lv_test_clock_run_due();
	ASSERT_EQ(g_reports.size(), 6u);
	EXPECT_EQ(g_reports[5].detector, &d);
	EXPECT_EQ(g_reports[5].state, TIPC_SERVICE_PRESENT);

	tipc_service_detector never{};
	EXPECT_EQ(start_tipc_service_detector(&never), -1);
	EXPECT_EQ(init_tipc_service_detector(&never, nullptr, k_online), -1);
}

TEST_F(Tipc, WhichNodesRunTipc)
{
	const std::string re(40, 'p'), fap(40, 'f'), silent(40, 'q');
	Peer peer(re), main_ap(fap);
	tipc_service_detector d{};
	watch(d, k_online); // sets the layer up
	peer.send({});
	main_ap.send({});
	lv_test_clock_run_due();

	auto dev = [](const std::string &id, const char *role) {
		return "\"" + id + "\":{\"role\":\"" + role + "\",\"ip\":\"192.0.2.1\"}";
	};
	struct {
		std::string list;
		bool all_re, fap;
	} cases[] = {
	        {"{" + dev(fap, "FAP") + "," + dev(re, "RE") + "}", true, true},
	        {"{" + dev(fap, "FAP") + "," + dev(re, "RE") + "," + dev(silent, "RE") + "}", false,
	         true},
	        {"{" + dev(k_self_id, "RE") + "," + dev(silent, "FAP") + "}", true, false},
	        {"{" + dev(k_self_id, "FAP") + "}", true, true},
	        {"{" + dev(re, "AP") + "}", true, false},
	        {"[1, 2]", false, false},
	        {"{\"broken\"", false, false},
	};
	for (auto &c : cases) {
		write_devlist(c.list);
		EXPECT_EQ(check_all_re_enable_tipc(), c.all_re) << c.list;
		EXPECT_EQ(check_fap_enable_tipc(), c.fap) << c.list;
	}

	// Forgotten after the hold time without a datagram.
	write_devlist("{" + dev(fap, "FAP") + "," + dev(re, "RE") + "}");
	lv_test_clock_advance(2000);
	main_ap.send({});
	lv_test_clock_advance(1000);
	EXPECT_FALSE(check_all_re_enable_tipc());
	EXPECT_TRUE(check_fap_enable_tipc());

	// No list, or something that is not a regular file, reads as unknown.
	unlink(k_devlist);
	EXPECT_FALSE(check_all_re_enable_tipc());
	ASSERT_EQ(mkfifo(k_devlist, 0600), 0);
	EXPECT_FALSE(check_all_re_enable_tipc());
	EXPECT_FALSE(check_fap_enable_tipc());
}

TEST_F(Tipc, SwitchedOffByAFileTheNodeNeitherSpeaksNorHears)
{
	FILE *f = fopen("/tmp/tipc_off", "w");
	ASSERT_NE(f, nullptr);
	fclose(f);
	write_devlist("{\"" + k_self_id + "\":{\"role\":\"FAP\"}}");
	Peer peer(std::string(40, 'p'));
	tipc_service_detector d{};
	watch(d, k_online);
	ASSERT_EQ(g_reports.size(), 1u);
	EXPECT_EQ(g_reports[0].state, TIPC_SERVICE_ABSENT);

	tipc_multi_service online = service(k_online);
	EXPECT_EQ(tipc_multi_service_add(&online), -1);
	EXPECT_EQ(online.published, 0);
	peer.send({k_online}, TIPC_WIRE_SOLICIT);
	lv_test_clock_advance(5000);
	EXPECT_EQ(g_reports.size(), 1u);
	EXPECT_TRUE(peer.received().empty());
	EXPECT_FALSE(check_all_re_enable_tipc());
	EXPECT_FALSE(check_fap_enable_tipc());
}

} // namespace
