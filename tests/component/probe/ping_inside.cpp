/* The ICMP echo probe against a main access point in the peer namespace "fap"
 * (192.0.2.2 and 192.0.2.3; we are 192.0.2.1), either its kernel answering or
 * a fake peer of the test answering as told. Runs inside a sandbox, one case
 * per run, started by ping_component_test; time runs on the test clock. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "component/probe/icmp_peer.h"
#include "platform/testing/lv_test_clock.h"
#include "probe/ping_query.h"
#include "probe/ping_stats.h"

extern char **environ;

using namespace icmptest;

namespace
{

struct event {
	QUERY *query;
	bool timeout;
	int64_t at_ms;
	bool running;
	int received;
	int expected;
	double rtt_sum;
};
std::vector<event> g_events;

void record(QUERY *q, bool timeout)
{
	const auto *p = reinterpret_cast<PING_QUERY *>(q);
	g_events.push_back({q, timeout, lv_test_clock_now_ms(), q->running, p->received,
	                    p->expected, p->rtt_sum});
}
void on_response(QUERY *q)
{
	record(q, false);
}
void on_timeout(QUERY *q)
{
	record(q, true);
}

uint32_t addr(const char *dotted)
{
	in_addr a{};
	inet_pton(AF_INET, dotted, &a);
	return a.s_addr;
}

int count_for(QUERY *q)
{
	int n = 0;
	for (const event &e : g_events)
		n += e.query == q;
	return n;
}

class Ping : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(uloop_init(), 0);
		lv_test_clock_start();
		g_events.clear();
	}
	void TearDown() override
	{
		for (PING_QUERY *q : made_)
			ping_query_destroy(&q->head);
		EXPECT_EQ(g_ping_sock.refs, 0);
		EXPECT_EQ(g_ping_sock.ufd.fd, -1);
		lv_test_clock_stop();
		uloop_done();
	}
	PING_QUERY *make()
	{
		PING_QUERY *q = ping_query_alloc(on_response, on_timeout);
		EXPECT_NE(q, nullptr);
		made_.push_back(q);
		return q;
	}
	static int send(PING_QUERY *q, const char *to)
	{
		const uint32_t a = addr(to);
		return q->head.send(&q->head, &a);
	}
	static bool wait_events(size_t n)
	{
		return pump_until([n] { return g_events.size() >= n; }, 3000, g_ping_sock.ufd.fd);
	}
	std::vector<PING_QUERY *> made_;
};

/* Kernel echo: two records share the one socket, each counts the replies of
 * its own sequence number; the socket lives while any run holds it and
 * closes with the last, however that run ends. */
TEST_F(Ping, RecordsShareTheSocketUntilTheLastRunEnds)
{
	PING_QUERY *a = make(), *b = make(), *c = make();
	EXPECT_EQ(b->seq, a->seq + 1);
	EXPECT_EQ(c->seq, b->seq + 1);

	ASSERT_EQ(send(a, "192.0.2.2"), 2);
	const int fd = g_ping_sock.ufd.fd;
	ASSERT_GE(fd, 0);
	EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
	ASSERT_EQ(send(b, "192.0.2.3"), 2);
	ASSERT_EQ(send(c, "192.0.2.99"), 2); /* nobody there */
	EXPECT_EQ(g_ping_sock.ufd.fd, fd);
	EXPECT_EQ(g_ping_sock.refs, 3);
	EXPECT_EQ(send(a, "192.0.2.2"), 0); /* busy */

	ASSERT_TRUE(wait_events(2));
	for (PING_QUERY *q : {a, b}) {
		ASSERT_EQ(count_for(&q->head), 1);
		EXPECT_EQ(q->received, 2);
		EXPECT_EQ(q->expected, 2);
		EXPECT_GE(q->rtt_sum, 0.0);
		EXPECT_FALSE(q->head.running);
	}
	for (const event &e : g_events) {
		EXPECT_FALSE(e.timeout);
		EXPECT_TRUE(e.running); /* still running inside the callback */
	}
	EXPECT_EQ(g_ping_sock.refs, 1); /* c still waits */
	EXPECT_EQ(g_ping_sock.ufd.fd, fd);
	c->head.cancel(&c->head);
	EXPECT_EQ(g_ping_sock.refs, 0);
	EXPECT_EQ(g_ping_sock.ufd.fd, -1);
	lv_test_clock_advance(PING_TIMEOUT_MS + 1);
	EXPECT_EQ(count_for(&c->head), 0); /* canceled: no callback */

	/* a send that fails gives the reference back: nothing routes there */
	EXPECT_EQ(send(a, "198.51.100.1"), -1);
	EXPECT_FALSE(a->head.running);
	EXPECT_EQ(g_ping_sock.refs, 0);
	EXPECT_EQ(g_ping_sock.ufd.fd, -1);

	/* the record runs again with the same sequence number; reset ends it */
	const uint16_t seq = a->seq;
	ASSERT_EQ(send(a, "192.0.2.2"), 2);
	EXPECT_EQ(a->seq, seq);
	EXPECT_EQ(a->head.reset(&a->head), 0);
	EXPECT_EQ(a->expected, -1);
	EXPECT_EQ(g_ping_sock.ufd.fd, -1);
}

/* One reply of two: the run ends at the time limit with received 1; no reply
 * at all gives received 0 and rtt_sum -1. RTTs are the test clock's. */
TEST_F(Ping, LostRepliesEndAtTheTimeLimit)
{
	fake_peer peer("fap", "192.0.2.3");
	ASSERT_TRUE(peer.ok());
	PING_QUERY *q = make();
	const int64_t t0 = lv_test_clock_now_ms();
	ASSERT_EQ(send(q, "192.0.2.2"), 2);
	echo_request r1, r2;
	ASSERT_TRUE(peer.next_request(r1, 2000));
	ASSERT_TRUE(peer.next_request(r2, 2000));
	EXPECT_EQ(r1.seq(), q->seq);
	EXPECT_EQ(r2.seq(), q->seq);
	EXPECT_EQ(r1.id(), ping_ident());

	lv_test_clock_advance(7);
	ASSERT_TRUE(peer.reply(r1));
	ASSERT_TRUE(pump_until([q] { return q->received == 1; }, 2000, g_ping_sock.ufd.fd));
	lv_test_clock_advance(PING_TIMEOUT_MS - 7 - 1);
	EXPECT_TRUE(g_events.empty());
	lv_test_clock_advance(1);
	ASSERT_EQ(g_events.size(), 1u);
	const event &e = g_events[0];
	EXPECT_TRUE(e.timeout);
	EXPECT_EQ(e.at_ms - t0, PING_TIMEOUT_MS);
	EXPECT_EQ(e.received, 1);
	EXPECT_EQ(e.expected, 2);
	EXPECT_NEAR(e.rtt_sum, 7.0, 0.01);
	EXPECT_EQ(g_ping_sock.ufd.fd, -1);

	/* the next run: a late reply to the ended one (same record, sequence
	 * number and source) is not counted, and silence gives received 0 */
	ASSERT_EQ(send(q, "192.0.2.2"), 2);
	ASSERT_TRUE(peer.next_request(r1, 2000));
	ASSERT_TRUE(peer.next_request(r1, 2000));
	ASSERT_TRUE(peer.reply(r2));
	pollfd p{g_ping_sock.ufd.fd, POLLIN, 0};
	ASSERT_EQ(poll(&p, 1, 2000), 1);
	lv_test_clock_advance(PING_TIMEOUT_MS);
	ASSERT_EQ(g_events.size(), 2u);
	EXPECT_TRUE(g_events[1].timeout);
	EXPECT_EQ(g_events[1].received, 0);
	EXPECT_EQ(g_events[1].rtt_sum, -1.0);
}

/* Replies that are not answers to an outstanding request of the run are
 * dropped: another source, identifier, sequence number or send stamp, and a
 * second copy of one already counted. A reply with IP options counts. */
TEST_F(Ping, ForgedAndDuplicateRepliesAreIgnored)
{
	fake_peer peer("fap", "192.0.2.3");
	ASSERT_TRUE(peer.ok());
	PING_QUERY *q = make();
	q->packets = 3;
	const ping_stats before = g_ping_stats;
	ASSERT_EQ(send(q, "192.0.2.2"), 3);
	echo_request r[3];
	for (echo_request &rq : r)
		ASSERT_TRUE(peer.next_request(rq, 2000));

	lv_test_clock_advance(5);
	const forgery forged[] = {
	        {.from_other = true},
	        {.id_delta = 1},
	        {.seq_delta = 1},
	        {.stamp_delta_us = 250},
	};
	/* forged answers to r[2], which stays unanswered until the end: any of
	 * them counted would complete the run early */
	for (const forgery &f : forged)
		ASSERT_TRUE(peer.reply(r[2], f));
	ASSERT_TRUE(peer.reply(r[0]));
	ASSERT_TRUE(peer.reply(r[0])); /* duplicates */
	ASSERT_TRUE(peer.reply(r[0]));
	ASSERT_TRUE(peer.reply(r[1], {.ip_options = true}));
	/* r[1] went last: once it counts, every earlier datagram was read */
	ASSERT_TRUE(pump_until([q] { return q->received >= 2; }, 2000, g_ping_sock.ufd.fd));
	EXPECT_EQ(q->received, 2);
	EXPECT_TRUE(g_events.empty());

	lv_test_clock_advance(4);
	ASSERT_TRUE(peer.reply(r[2]));
	ASSERT_TRUE(wait_events(1));
	EXPECT_FALSE(g_events[0].timeout);
	EXPECT_EQ(g_events[0].received, 3);
	EXPECT_NEAR(g_events[0].rtt_sum, 5 + 5 + 9, 0.01);
	/* the probe's own figures: another identifier is no reply of ours at all */
	EXPECT_EQ(g_ping_stats.sent - before.sent, 3u);
	EXPECT_EQ(g_ping_stats.replies - before.replies, 3u);
	EXPECT_EQ(g_ping_stats.dropped - before.dropped, 5u);
	EXPECT_NEAR(g_ping_stats.last_rtt_ms, 9, 0.01);
}

/* The echo traffic of another process on the node (the system's ping, whose
 * sequence numbers start where ours do) reaches our raw socket and is not
 * counted. */
TEST_F(Ping, EchoOfAnotherProcessIsNotCounted)
{
	fake_peer peer("fap", "192.0.2.3");
	ASSERT_TRUE(peer.ok());
	PING_QUERY *q = make();
	ASSERT_EQ(send(q, "192.0.2.2"), 2);
	echo_request mine[2];
	ASSERT_TRUE(peer.next_request(mine[0], 2000));
	ASSERT_TRUE(peer.next_request(mine[1], 2000));

	const char *argv[] = {"ping", "-n", "-q", "-c",        "3",    "-i",
	                      "0.2",  "-W", "2",  "192.0.2.2", nullptr};
	pid_t pid;
	ASSERT_EQ(posix_spawnp(&pid, "ping", nullptr, nullptr, const_cast<char **>(argv), environ),
	          0);
	/* the loop reaps children: learn the exit through it */
	static int status;
	status = -1;
	uloop_process child{};
	child.pid = pid;
	child.cb = [](uloop_process *, int ret) { status = ret; };
	ASSERT_EQ(uloop_process_add(&child), 0);
	for (int answered = 0; answered < 3; answered++) {
		echo_request rq;
		ASSERT_TRUE(peer.next_request(rq, 3000)) << "the system's ping sent " << answered;
		EXPECT_NE(rq.id(), ping_ident());
		ASSERT_TRUE(peer.reply(rq));
		(void)pump_until([] { return false; }, 0);
	}
	ASSERT_TRUE(pump_until([] { return status != -1; }, 5000));
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

	ASSERT_TRUE(peer.reply(mine[0])); /* last: the others were read before it */
	ASSERT_TRUE(pump_until([q] { return q->received >= 1; }, 2000, g_ping_sock.ufd.fd));
	EXPECT_EQ(q->received, 1);
	lv_test_clock_advance(PING_TIMEOUT_MS);
	ASSERT_EQ(g_events.size(), 1u);
	EXPECT_TRUE(g_events[0].timeout);
	EXPECT_EQ(g_events[0].received, 1);
}

/* A callback that frees its record closes the shared socket inside the read
 * loop; the loop must stop there: the next descriptor with that number (here
 * a UDP socket opened in the callback) is not read. */
int g_udp = -1;
void destroy_and_open(QUERY *q)
{
	q->destroy(q);
	g_udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	sockaddr_in lo{};
	lo.sin_family = AF_INET;
	lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	lo.sin_port = htons(5599);
	ASSERT_EQ(bind(g_udp, reinterpret_cast<sockaddr *>(&lo), sizeof(lo)), 0);
	const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ASSERT_EQ(sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr *>(&lo), sizeof(lo)), 1);
	close(tx);
	g_events.push_back({});
}

TEST_F(Ping, CallbackClosingTheSocketEndsTheReadLoop)
{
	PING_QUERY *q = ping_query_alloc(destroy_and_open, nullptr);
	ASSERT_NE(q, nullptr);
	q->packets = 1;
	ASSERT_EQ(send(q, "192.0.2.2"), 1);
	const int fd = g_ping_sock.ufd.fd;
	ASSERT_TRUE(wait_events(1));
	EXPECT_EQ(g_udp, fd) << "the descriptor number was not reused: the case proves little";
	char c = 0;
	EXPECT_EQ(recv(g_udp, &c, 1, MSG_DONTWAIT), 1) << "the read loop went on on the new socket";
	close(g_udp);
}

} // namespace
