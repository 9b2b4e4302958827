/* The sync daemon's timers on the test clock: syncd's parts in this process
 * (on the sandbox's bus daemon and br-lan) against a made-up peer node at
 * 192.0.2.9. Started by syncd_timing_test, one case per sandbox. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libubox/blobmsg_json.h>
}
#include "platform/testing/lv_test_clock.h"
#include "tools/syncd/syncd.h"

namespace
{

// Drives the daemon's parts and a made-up peer from one event loop while test time moves only when
// a case advances it, so deadlines can be checked to the millisecond. Datagrams and bus messages
// still travel in real time, so a case pumps until an effect shows and then advances the clock to
// the next deadline. The fixture sets up the clock, the loop, the daemon and a second bus client
// in that order, then waits until the peer is a known node. Calls to the silent bus object collect
// in a process-wide list that nothing clears.
const std::string k_self(40, 's');
const std::string k_peer(40, 'p');
constexpr uint16_t k_port = 6781;

/* Real time, for bounding waits on the bus daemon while the clock stands. */
int64_t real_ms()
{
	timespec ts{};
	clock_gettime(CLOCK_BOOTTIME, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Bounded by real time because test time stands still in here and could never end the wait. The
// condition is tested before any work is run, so this may return at once, and it is tested again
// on each round, so a condition that reads messages consumes them.
bool pump(const std::function<bool()> &done, int64_t limit_ms = 3000)
{
	int64_t until = real_ms() + limit_ms;
	while (!done()) {
		if (real_ms() > until)
			return false;
		lv_test_clock_run_due();
		usleep(500);
	}
	return true;
}

struct seen {
	syncd::kind type;
	uint32_t seq;
	int32_t status;
	std::string opcode;
};

/* The other node: broadcasts from 192.0.2.9 and reads what syncd sends it. */
class Peer
{
      public:
	Peer()
	{
		fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		int one = 1;
		// Linux lets UDP sockets overlap on one port only if each has set this before binding.
		setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
		setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, "br-lan", 6);
		// Bound to this one address, the socket gets no broadcasts sent to the port, so received()
		// sees only what is addressed to the peer.
		sockaddr_in a = addr("192.0.2.9");
		EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
	}
	~Peer()
	{
		close(fd_);
		blob_buf_free(&b_);
	}
	Peer(const Peer &) = delete;
	Peer &operator=(const Peer &) = delete;

	void send(const blob_buf &b)
	{
		std::string bytes = syncd::wire_bytes(b);
		/* to syncd's socket on br-lan: traffic between two local addresses
		 * would arrive on the loopback device instead */
		sockaddr_in to = addr("255.255.255.255");
		ASSERT_EQ(sendto(fd_, bytes.data(), bytes.size(), 0,
		                 reinterpret_cast<sockaddr *>(&to), sizeof(to)),
		          static_cast<ssize_t>(bytes.size()));
	}
	void hello()
	{
		syncd::wire_hello(b_, k_peer, "RE", "02:00:00:00:00:09", "PEER");
		send(b_);
	}
	/* Everything syncd sent us since the last call. */
	std::vector<seen> received()
	{
		std::vector<seen> out;
		// Words rather than bytes give the parser the alignment of blob attributes, and the extra
		// word covers the remainder of the division: a limit of 10 bytes would give 10 / 4 + 1 = 3
		// words, or 12 bytes.
		uint32_t words[syncd::k_wire_max / 4 + 1];
		ssize_t n;
		// The socket does not block, so an empty queue ends the loop with -1, while an empty
		// datagram returns 0 and does not.
		while ((n = recv(fd_, words, sizeof(words), 0)) >= 0) {
			syncd::datagram d;
			if (syncd::wire_parse(words, static_cast<size_t>(n), d))
				out.push_back({d.type, d.seq, d.status, d.opcode});
		}
		return out;
	}
	blob_buf b_{};

      private:
	static sockaddr_in addr(const char *ip)
	{
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(k_port);
		inet_pton(AF_INET, ip, &a.sin_addr);
		return a;
	}
	int fd_ = -1;
};

/* The test's own bus client: calls "sync" and offers an "lv.inet" that
 * answers nothing. */
std::vector<std::string> g_inet_calls;
std::vector<ubus_request_data> g_held(16);

int hold_call(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *method,
              blob_attr *)
{
	// The number of calls so far picks the slot, so the entry is added only afterwards: the first
	// call takes slot 0. Deferring leaves the caller without a status; a seventeenth call would be
	// answered at once with the 0 returned here.
	if (g_inet_calls.size() < g_held.size())
		ubus_defer_request(ctx, req, &g_held[g_inet_calls.size()]);
	g_inet_calls.push_back(method);
	return 0;
}

ubus_method g_inet_methods[] = {
        {.name = "up",
         .handler = hold_call,
         .mask = 0,
         .tags = 0,
         .policy = nullptr,
         .n_policy = 0},
        {.name = "down",
         .handler = hold_call,
         .mask = 0,
         .tags = 0,
         .policy = nullptr,
         .n_policy = 0},
};
ubus_object_type g_inet_type = UBUS_OBJECT_TYPE("lv.inet", g_inet_methods);

struct call_result {
	bool done = false;
	int status = -1;
	int64_t at_ms = 0;
	std::string json;
};

void on_call_data(ubus_request *req, int, blob_attr *msg)
{
	char *json = blobmsg_format_json(msg, true);
	static_cast<call_result *>(req->priv)->json = json ? json : "";
	free(json);
}

void on_call_done(ubus_request *req, int ret)
{
	auto *r = static_cast<call_result *>(req->priv);
	r->done = true;
	r->status = ret;
	r->at_ms = lv_test_clock_now_ms();
}

class SyncdClock : public ::testing::Test
{
      protected:
	syncd::config cfg;
	std::unique_ptr<syncd::lan> net;
	std::unique_ptr<syncd::mesh_nodes> nodes;
	ubus_auto_conn conn{};
	ubus_context *caller = nullptr;
	ubus_object inet{};
	ubus_request req{};
	call_result result;
	blob_buf b{};
	Peer peer;

	void SetUp() override
	{
		cfg.sock = "/var/run/ubus.sock";
		cfg.id = k_self;
		cfg.role = "FAP";
		cfg.devlist = "/tmp/list/mesh_dev_list";
		lv_test_clock_start();
		uloop_init();
		net = std::make_unique<syncd::lan>(cfg.ifname, cfg.port);
		nodes = std::make_unique<syncd::mesh_nodes>(cfg.devlist);
		syncd::daemon_start(cfg, *net, *nodes, conn);
		caller = ubus_connect(cfg.sock);
		ASSERT_NE(caller, nullptr);
		ubus_add_uloop(caller);
		peer.hello();
		// Without this wait a broadcast could start with no satellite known, and there would be no
		// one to resend to.
		ASSERT_TRUE(pump([&] { return nodes->find(k_peer) != nullptr; }));
	}
	void TearDown() override
	{
		syncd::daemon_stop();
		blob_buf_free(&b);
		// GoogleTest runs TearDown even after a fatal failure in SetUp, when caller may still be
		// null.
		if (caller)
			ubus_free(caller);
		uloop_done();
		lv_test_clock_stop();
	}

	/* "sync" "request" of a broadcast to the satellites, answered later;
	 * returns once the peer has the message (in got). */
	void request_broadcast(std::vector<seen> &got)
	{
		uint32_t id;
		ASSERT_EQ(ubus_lookup_id(caller, "sync", &id), 0);
		blob_buf_init(&b, 0);
		blobmsg_add_u8(&b, "include_myself", 0);
		blobmsg_add_string(&b, "opcode", "0xc440");
		void *d = blobmsg_open_table(&b, "data");
		void *p = blobmsg_open_table(&b, "params");
		blobmsg_add_string(&b, "src_id", k_self.c_str());
		blobmsg_close_table(&b, p);
		blobmsg_close_table(&b, d);
		blobmsg_add_string(&b, "target_type", "RE");
		// The daemon answers from the event loop of this same thread, so a blocking call would
		// keep it from replying. The call also clears req, which is why the callbacks are set
		// after it.
		ASSERT_EQ(ubus_invoke_async(caller, id, "request", b.head, &req), 0);
		req.data_cb = on_call_data;
		req.complete_cb = on_call_done;
		req.priv = &result;
		ubus_complete_request_async(caller, &req);
		ASSERT_TRUE(pump([&] {
			got = peer.received();
			return !got.empty();
		}));
	}

	std::string devlist() const
	{
		std::ifstream in("/tmp/list/mesh_dev_list");
		std::stringstream ss;
		ss << in.rdbuf();
		return ss.str();
	}
};

// The first send is at t0 and the resends follow at 400, 800 and so on up to 2400 ms. Then 2400 +
// 99 = 2499 ms must stay silent, and one more millisecond ends the request.
TEST_F(SyncdClock, AnUnansweredMessageIsSentEvery400msAndGivenUpAt2500ms)
{
	std::vector<seen> got;
	ASSERT_NO_FATAL_FAILURE(request_broadcast(got));
	int64_t t0 = lv_test_clock_now_ms();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].type, syncd::kind::msg);
	EXPECT_EQ(got[0].opcode, "0xc440");
	for (int k = 1; k <= 6; k++) {
		lv_test_clock_advance(400);
		auto more = peer.received();
		ASSERT_EQ(more.size(), 1u) << "at " << 400 * k << " ms";
		EXPECT_EQ(more[0].seq, got[0].seq);
	}
	lv_test_clock_advance(99);
	EXPECT_TRUE(peer.received().empty());
	lv_test_clock_advance(1);
	ASSERT_TRUE(pump([&] { return result.done; }));
	EXPECT_EQ(result.at_ms - t0, 2500);
	// The bus call itself succeeds; the missing answer shows only in the counts and errmsg.
	EXPECT_EQ(result.status, 0);
	EXPECT_EQ(result.json,
	          "{\"success\":0,\"total\":1,\"errmsg\":\"" + k_peer + ": no answer\"}");
	lv_test_clock_advance(2000);
	EXPECT_TRUE(peer.received().empty());
}

TEST_F(SyncdClock, AnAnswerEndsTheRequestAndItsResends)
{
	std::vector<seen> got;
	ASSERT_NO_FATAL_FAILURE(request_broadcast(got));
	lv_test_clock_advance(400);
	ASSERT_EQ(peer.received().size(), 1u);

	blob_buf_init(&b, 0);
	blobmsg_add_u32(&b, "conn", 0);
	syncd::wire_reply(peer.b_, k_peer, got[0].seq, 0, b.head);
	peer.send(peer.b_);
	peer.send(peer.b_); // a repeat changes nothing
	ASSERT_TRUE(pump([&] { return result.done; }));
	EXPECT_EQ(result.json, "{\"success\":1,\"total\":1,\"data\":{\"result\":{\"conn\":0}}}");
	// Long enough to pass both the next resend, due at 800 ms, and the 2500 ms limit.
	lv_test_clock_advance(3000);
	EXPECT_TRUE(peer.received().empty());
}

TEST_F(SyncdClock, AnIncomingCallThatLvInetLeavesUnansweredFailsAt1500ms)
{
	inet.name = "lv.inet";
	inet.type = &g_inet_type;
	inet.methods = g_inet_methods;
	inet.n_methods = ARRAY_SIZE(g_inet_methods);
	ASSERT_EQ(ubus_add_object(caller, &inet), 0);

	blob_buf_init(&b, 0);
	blobmsg_add_u32(&b, "x", 1);
	syncd::wire_msg(peer.b_, k_peer, 5, "0xc441", b.head);
	peer.send(peer.b_);
	ASSERT_TRUE(pump([&] { return !g_inet_calls.empty(); }));
	EXPECT_EQ(g_inet_calls[0], "down");
	// The clock has stood still since the call was made, so 1499 is the last millisecond before
	// the limit.
	lv_test_clock_advance(1499);
	EXPECT_TRUE(peer.received().empty());
	lv_test_clock_advance(1);
	auto got = peer.received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].type, syncd::kind::reply);
	EXPECT_EQ(got[0].seq, 5u);
	EXPECT_EQ(got[0].status, UBUS_STATUS_TIMEOUT);

	// The same message again (our answer was lost): the answer again, no new call.
	peer.send(peer.b_);
	ASSERT_TRUE(pump([&] {
		got = peer.received();
		return !got.empty();
	}));
	EXPECT_EQ(got[0].status, UBUS_STATUS_TIMEOUT);
	EXPECT_EQ(g_inet_calls.size(), 1u);
}

TEST_F(SyncdClock, ANodeLeavesTheListAt3500msAfterItsLastHello)
{
	ASSERT_NE(devlist().find(k_peer), std::string::npos);
	lv_test_clock_advance(2000);
	// The second hello has to restart the countdown: the node is still listed 2000 + 3499 = 5499
	// ms after the first one.
	peer.hello();
	lv_test_clock_run_due();
	int64_t t1 = lv_test_clock_now_ms();
	lv_test_clock_advance(3499);
	EXPECT_NE(nodes->find(k_peer), nullptr);
	lv_test_clock_advance(1);
	EXPECT_EQ(nodes->find(k_peer), nullptr);
	EXPECT_EQ(devlist().find(k_peer), std::string::npos) << devlist();
	// Shows that the list was really written, since a missing or empty file would pass the check
	// above.
	EXPECT_NE(devlist().find(k_self), std::string::npos) << devlist();
	EXPECT_EQ(lv_test_clock_now_ms() - t1, 3500);
}

} // namespace
