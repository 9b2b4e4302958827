/* The DNS probe and its nameserver selection against a responder of our own.
 * Runs inside a sandbox (its /tmp, /etc/config and network namespace), one
 * case per run, started by probe_component_test. */
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "component/probe/dns_responder.h"
#include "platform/testing/lv_test_clock.h"
#include "probe/dns_query.h"
#include "probe/dns_stats.h"
#include "probe/nameservers.h"
#include "watch/file_watch.h"

using namespace dnstest;

namespace
{

struct event {
	std::string kind; /* "response" or "timeout" */
	int64_t at_ms;
	bool running; /* as seen inside the callback */
};
std::vector<event> g_events;

void on_response(QUERY *q)
{
	g_events.push_back({"response", now_ms(), q->running});
}

void on_timeout(QUERY *q)
{
	g_events.push_back({"timeout", now_ms(), q->running});
}

void write_file(const char *path, const std::string &text)
{
	FILE *f = fopen(path, "w");
	ASSERT_NE(f, nullptr) << path;
	fputs(text.c_str(), f);
	fclose(f);
}

std::string servers_file(std::initializer_list<const char *> ips)
{
	std::string s = "# written by the test\n";
	for (const char *ip : ips)
		s += std::string("nameserver ") + ip + "\n";
	return s;
}

std::string ip_text(uint32_t addr)
{
	in_addr a{};
	a.s_addr = addr;
	return inet_ntoa(a);
}

class Probe : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(uloop_init(), 0);
		lv_test_clock_start();
		ASSERT_EQ(file_watch_init(), 0);
		g_events.clear();
	}
	void TearDown() override
	{
		if (q_)
			q_->head.destroy(&q_->head);
		file_watch_destroy();
		lv_test_clock_stop();
	}

	/* The event loop on the test clock until pred holds or ms (virtual) pass.
	 * Datagrams on loopback are normally there when the send returns, but the
	 * kernel may hand one over a little later: before the clock jumps to the
	 * next timer, up to 50 real ms for anything still on its way. */
	static bool run_until(const std::function<bool()> &pred, int ms)
	{
		const int64_t end = now_ms() + ms;
		for (;;) {
			lv_test_clock_run_due();
			if (pred())
				return true;
			uloop_run_timeout(50);
			if (pred())
				return true;
			const int64_t left = end - now_ms();
			if (left <= 0)
				return false;
			const int next = uloop_get_next_timeout();
			lv_test_clock_advance(next < 0 || next > left ? left : std::max(next, 1));
		}
	}
	static void run_for(int ms)
	{
		run_until([] { return false; }, ms);
	}

	DNS_QUERY *make_query(int try_timeout, int max_tries = 0)
	{
		q_ = dns_query_alloc(on_response, on_timeout);
		EXPECT_NE(q_, nullptr);
		if (q_) {
			q_->try_timeout = try_timeout;
			q_->max_tries = max_tries;
		}
		return q_;
	}
	int send()
	{
		return q_->head.send(&q_->head, nullptr);
	}
	/* Sends and waits for the run's one callback. */
	bool send_and_wait(int ms)
	{
		const size_t before = g_events.size();
		if (send() != 0)
			return false;
		return run_until([before] { return g_events.size() > before; }, ms);
	}

	DNS_QUERY *q_ = nullptr;
	responder r_;
};

/* Silence from every server: one attempt per server (at least three), in
 * turn, each with another name, try_timeout apart, then on_timeout. */
TEST_F(Probe, SilentServers)
{
	struct sequence {
		std::initializer_list<const char *> servers;
		std::vector<std::string> asked;
	} const cases[] = {
	        {{"127.0.0.1"}, {"127.0.0.1", "127.0.0.1", "127.0.0.1"}},
	        {{"127.0.0.1", "127.0.0.2"}, {"127.0.0.1", "127.0.0.2", "127.0.0.1"}},
	        {{"127.0.0.1", "127.0.0.2", "127.0.0.3"}, {"127.0.0.1", "127.0.0.2", "127.0.0.3"}},
	        {{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"},
	         {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}},
	};
	for (const char *ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"})
		ASSERT_TRUE(r_.listen(ip));
	r_.on_query = [](responder &, const seen_query &) {};
	for (const sequence &c : cases) {
		SCOPED_TRACE(c.asked.size());
		/* a fresh query reads the file anew: the first one set up the source */
		if (q_)
			q_->head.destroy(&q_->head);
		write_file("/tmp/resolv.conf.auto", servers_file(c.servers));
		make_query(1);
		r_.queries.clear();
		g_events.clear();
		const int64_t start = now_ms();
		ASSERT_TRUE(send_and_wait(static_cast<int>(c.asked.size()) * 1000 + 1500));
		const int64_t took = g_events.back().at_ms - start;
		EXPECT_EQ(g_events.back().kind, "timeout");
		EXPECT_TRUE(g_events.back().running) << "running while the callback runs";
		EXPECT_FALSE(q_->head.running);
		EXPECT_EQ(took, static_cast<int64_t>(c.asked.size()) * 1000);
		EXPECT_EQ(r_.servers(), c.asked);
		const std::vector<std::string> names = r_.names();
		for (size_t i = 1; i < names.size(); i++) {
			EXPECT_NE(names[i], names[i - 1]);
			EXPECT_EQ(r_.queries[i].at_ms - r_.queries[i - 1].at_ms, 1000);
		}
	}
}

/* An error code moves on at once, to the next server and another name. */
TEST_F(Probe, ServfailMovesOn)
{
	ASSERT_TRUE(r_.listen("127.0.0.1"));
	ASSERT_TRUE(r_.listen("127.0.0.2"));
	write_file("/tmp/resolv.conf.auto", servers_file({"127.0.0.1", "127.0.0.2"}));
	r_.on_query = [](responder &r, const seen_query &q) {
		r.reply(q, q.server == "127.0.0.1" ? responder::a_answer(q, {}, 2)
		                                   : responder::a_answer(q, {ipv4(8, 8, 8, 8)}));
	};
	make_query(3);
	const int64_t start = now_ms();
	ASSERT_TRUE(send_and_wait(2000));
	EXPECT_EQ(g_events.back().kind, "response");
	EXPECT_EQ(g_events.back().at_ms - start, 0) << "no wait for an error code";
	EXPECT_EQ(r_.servers(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
	EXPECT_NE(r_.queries[0].name, r_.queries[1].name);
	EXPECT_EQ(dns_query_get_result(q_), 1);
}

/* Addresses that never come from the Internet (private ones, and what
 * sinkholing resolvers answer: 0.0.0.0, loopback, link-local, multicast and
 * reserved) only end the query: a response, result 0, no retry. Every server
 * failing on the last attempt ends it with a response and no answers, also
 * when the error reply carries no question (FORMERR from some servers). */
TEST_F(Probe, AnswersThatEndWithResultZero)
{
	struct ending {
		const char *what;
		std::vector<bytes> addrs;
		unsigned rcode;
		bool bare; /* the error reply without its question */
		size_t queries;
		bool answers;
	} const cases[] = {
	        {"private addresses only",
	         {ipv4(10, 1, 2, 3), ipv4(192, 168, 7, 7), ipv4(172, 31, 0, 1)},
	         0,
	         false,
	         1,
	         true},
	        {"sinkhole addresses only",
	         {ipv4(0, 0, 0, 0), ipv4(127, 0, 0, 1), ipv4(169, 254, 1, 1), ipv4(224, 0, 0, 1),
	          ipv4(255, 255, 255, 255)},
	         0,
	         false,
	         1,
	         true},
	        {"SERVFAIL from every server", {ipv4(10, 1, 2, 3)}, 2, false, 3, false},
	        {"FORMERR without question from every server", {}, 1, true, 3, false},
	};
	for (const char *ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3"})
		ASSERT_TRUE(r_.listen(ip));
	write_file("/tmp/resolv.conf.auto", servers_file({"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
	make_query(1);
	for (const ending &c : cases) {
		SCOPED_TRACE(c.what);
		r_.queries.clear();
		r_.on_query = [&c](responder &r, const seen_query &q) {
			r.reply(q, c.bare ? hdr(q.id, 0x8180 | c.rcode, 0, 0)
			                  : responder::a_answer(q, c.addrs, c.rcode));
		};
		const int64_t start = now_ms();
		ASSERT_TRUE(send_and_wait(1000));
		EXPECT_EQ(g_events.back().kind, "response");
		EXPECT_EQ(g_events.back().at_ms - start, 0);
		EXPECT_EQ(q_->answers != nullptr, c.answers);
		EXPECT_EQ(dns_query_get_result(q_), 0);
		run_for(1300);
		EXPECT_EQ(r_.queries.size(), c.queries) << "no attempt after the end";
	}
}

/* Public answers fill the success list once per name; with six names in it
 * only those are asked. No name is asked twice within two attempts. */
TEST_F(Probe, SuccessListAndNameChoice)
{
	ASSERT_TRUE(r_.listen("127.0.0.1"));
	write_file("/tmp/resolv.conf.auto", servers_file({"127.0.0.1"}));
	make_query(1);
	int full_at = -1;
	for (int i = 0; i < 80; i++) {
		ASSERT_TRUE(send_and_wait(1000));
		ASSERT_EQ(g_events.back().kind, "response");
		ASSERT_EQ(dns_query_get_result(q_), 1);
		if (full_at < 0 && q_->success_list[DNS_SUCCESS_SLOTS - 1] != -1)
			full_at = i;
	}
	ASSERT_GE(full_at, 0) << "six names answered";
	std::set<int> slots(q_->success_list, q_->success_list + DNS_SUCCESS_SLOTS);
	EXPECT_EQ(slots.size(), 6u) << "each name enters once";

	std::set<std::string> six;
	for (int idx : slots)
		six.insert(__domains[idx]);
	const std::vector<std::string> names = r_.names();
	ASSERT_EQ(names.size(), 80u);
	for (size_t i = 0; i < names.size(); i++) {
		SCOPED_TRACE(i);
		if (i >= 1) {
			EXPECT_NE(names[i], names[i - 1]);
		}
		/* the choice state changes meaning at the switch to the six names */
		const bool settled =
		        static_cast<int>(i) <= full_at || static_cast<int>(i) > full_at + 2;
		if (i >= 2 && settled) {
			EXPECT_NE(names[i], names[i - 2]);
		}
		if (static_cast<int>(i) > full_at) {
			EXPECT_EQ(six.count(names[i]), 1u) << names[i];
		}
	}
}

/* A second send while running changes nothing; after cancel a late answer is
 * stored without a callback; an answer to an earlier attempt is never read. */
TEST_F(Probe, BusyCancelAndLateAnswers)
{
	ASSERT_TRUE(r_.listen("127.0.0.1"));
	ASSERT_TRUE(r_.listen("127.0.0.2"));
	write_file("/tmp/resolv.conf.auto", servers_file({"127.0.0.1", "127.0.0.2"}));
	r_.on_query = [](responder &r, const seen_query &q) {
		if (q.server == "127.0.0.1")
			r.reply(q, responder::a_answer(q, {ipv4(8, 8, 8, 8)}), 300);
	};
	make_query(1, 2);

	ASSERT_EQ(send(), 0);
	EXPECT_EQ(send(), 0) << "busy";
	EXPECT_EQ(q_->tries, 1);
	ASSERT_TRUE(run_until([this] { return !r_.queries.empty(); }, 500));
	q_->head.cancel(&q_->head);
	EXPECT_FALSE(q_->head.running);
	run_for(600);
	EXPECT_TRUE(g_events.empty());
	EXPECT_EQ(r_.queries.size(), 1u);
	ASSERT_NE(q_->answers, nullptr) << "the late answer is stored";
	EXPECT_EQ(dns_query_get_result(q_), 1);

	/* attempt 1 to .1 is answered 1.3 s later, after attempt 2 went to .2 on a
	 * new socket: the run times out */
	ASSERT_EQ(q_->head.reset(&q_->head), 0);
	EXPECT_EQ(q_->answers, nullptr);
	r_.queries.clear();
	r_.on_query = [](responder &r, const seen_query &q) {
		if (q.server == "127.0.0.1")
			r.reply(q, responder::a_answer(q, {ipv4(8, 8, 8, 8)}), 1300);
	};
	ns_index = -1;
	ASSERT_TRUE(send_and_wait(3000));
	EXPECT_EQ(g_events.back().kind, "timeout");
	EXPECT_EQ(r_.servers(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
	EXPECT_EQ(q_->answers, nullptr);
}

/* Datagrams from another address or port, or with another ID or question,
 * are dropped (and counted) and the attempt keeps waiting for its own answer. */
TEST_F(Probe, SpoofedAnswersIgnored)
{
	ASSERT_TRUE(r_.listen("127.0.0.1"));       /* 0: the nameserver */
	ASSERT_TRUE(r_.listen("127.0.0.9"));       /* 1: another address, port 53 */
	ASSERT_TRUE(r_.listen("127.0.0.1", 5353)); /* 2: the server's address, another port */
	write_file("/tmp/resolv.conf.auto", servers_file({"127.0.0.1"}));
	for (bool real : {true, false}) {
		SCOPED_TRACE(real ? "spoofs, then the answer" : "spoofs only");
		r_.on_query = [real](responder &r, const seen_query &q) {
			const bytes fake = responder::a_answer(q, {ipv4(8, 8, 8, 8)});
			r.reply(q, fake, 0, 1);
			r.reply(q, fake, 0, 2);
			r.reply(q, responder::a_answer(q, {ipv4(8, 8, 8, 8)}, 0, 1));
			seen_query other = q;
			other.name = "spoof.example.com";
			bytes wrong_q = responder::a_answer(other, {ipv4(8, 8, 8, 8)});
			r.reply(q, wrong_q);
			if (real)
				r.reply(q, responder::a_answer(q, {ipv4(198, 51, 100, 77)}), 300);
		};
		if (!q_)
			make_query(1, 1);
		const int64_t start = now_ms();
		const uint32_t dropped = g_dns_stats.foreign_dropped;
		ASSERT_TRUE(send_and_wait(2000));
		EXPECT_EQ(g_dns_stats.foreign_dropped - dropped, 4u);
		if (real) {
			EXPECT_EQ(g_events.back().kind, "response");
			EXPECT_EQ(g_events.back().at_ms - start, 300) << "the delayed real answer";
			ASSERT_NE(q_->answers, nullptr);
			EXPECT_STREQ(q_->answers->rr_a, "198.51.100.77");
		} else {
			EXPECT_EQ(g_events.back().kind, "timeout");
		}
	}
}

/* An owner may free its query from inside either callback. */
TEST_F(Probe, DestroyInCallback)
{
	ASSERT_TRUE(r_.listen("127.0.0.1"));
	write_file("/tmp/resolv.conf.auto", servers_file({"127.0.0.1"}));
	static int calls;
	calls = 0;
	auto destroy_self = [](QUERY *q) {
		calls++;
		q->destroy(q);
	};
	for (bool answer : {true, false}) {
		SCOPED_TRACE(answer ? "on_response" : "on_timeout");
		r_.on_query = [answer](responder &r, const seen_query &q) {
			if (answer)
				r.reply(q, responder::a_answer(q, {ipv4(8, 8, 8, 8)}));
		};
		DNS_QUERY *q = dns_query_alloc(destroy_self, destroy_self);
		ASSERT_NE(q, nullptr);
		q->try_timeout = 1;
		q->max_tries = 1;
		const int before = calls;
		ASSERT_EQ(q->head.send(&q->head, nullptr), 0);
		ASSERT_TRUE(run_until([before] { return calls > before; }, 2500));
		run_for(100);
		EXPECT_EQ(nqueries, 0);
	}
}

TEST_F(Probe, DoubleInit)
{
	write_file("/tmp/resolv.conf.auto", servers_file({"127.0.0.1"}));
	DNS_QUERY q{};
	dns_query_init(&q, on_response, on_timeout);
	const int fd = q.ufd.fd;
	EXPECT_GE(fd, 0);
	EXPECT_EQ(nqueries, 1);
	EXPECT_NE(ns_watch, nullptr);
	dns_query_init(&q, on_response, on_timeout);
	EXPECT_EQ(q.ufd.fd, fd);
	EXPECT_EQ(nqueries, 1);

	/* other callbacks while a run waits: the run ends, nothing is called */
	q.try_timeout = 1;
	ASSERT_EQ(q.head.send(&q.head, nullptr), 0);
	dns_query_init(&q, on_timeout, on_response);
	EXPECT_FALSE(q.head.running);
	EXPECT_EQ(q.head.on_response, on_timeout);
	EXPECT_EQ(nqueries, 1);
	run_for(1300);
	EXPECT_TRUE(g_events.empty());
	/* a record of the alloc function stays one that destroy frees */
	make_query(1);
	dns_query_init(q_, on_timeout, on_response);
	EXPECT_EQ(q_->head.heap_self, q_);
	EXPECT_EQ(nqueries, 2);
	q.head.destroy(&q.head);
	q_->head.destroy(&q_->head);
	q_ = nullptr;
	EXPECT_EQ(nqueries, 0);
	EXPECT_EQ(ns_watch, nullptr);
	q.head.destroy(&q.head);
	EXPECT_EQ(nqueries, 0) << "a second destroy does nothing";
}

/* Rewrites with new servers reset the index; the same bytes, or no IPv4
 * server, change nothing. After the last query the file is not watched. */
TEST_F(Probe, ResolverFileRewrites)
{
	write_file("/tmp/resolv.conf.auto",
	           "nameserver 2001:db8::1\nnameserver 0.0.0.0\n#nameserver 192.0.2.9\n"
	           "nameserver 192.0.2.1\nnameserver 192.0.2.2\n");
	make_query(1);
	ASSERT_EQ(ns_count, 2);
	EXPECT_EQ(ip_text(nameservers[0]), "192.0.2.1");
	EXPECT_EQ(ns_index, -1);

	/* a registration of our own tells when an event was dispatched */
	static int dispatched;
	dispatched = 0;
	void *probe = file_watch_add(
	        "/tmp", "resolv.conf.auto",
	        [](const char *, const char *, uint32_t, void *) {
		        dispatched++;
		        return 0;
	        },
	        nullptr, false);
	ASSERT_NE(probe, nullptr);
	auto rewrite = [](const std::string &text) {
		const int before = dispatched;
		write_file("/tmp/resolv.conf.auto", text);
		return run_until([before] { return dispatched > before; }, 2000);
	};

	ns_index = 1;
	ASSERT_TRUE(rewrite(servers_file({"192.0.2.3", "192.0.2.4", "192.0.2.5"})));
	EXPECT_EQ(ns_count, 3);
	EXPECT_EQ(ip_text(nameservers[0]), "192.0.2.3");
	EXPECT_EQ(ns_index, -1);

	ns_index = 1;
	ASSERT_TRUE(rewrite(servers_file({"192.0.2.3", "192.0.2.4", "192.0.2.5"})));
	EXPECT_EQ(ns_index, 1) << "same bytes";
	ASSERT_TRUE(rewrite("nameserver 2001:db8::53\n"));
	EXPECT_EQ(ns_count, 3) << "no IPv4 server";
	EXPECT_EQ(ns_index, 1);

	q_->head.destroy(&q_->head);
	q_ = nullptr;
	EXPECT_EQ(ns_watch, nullptr);
	ASSERT_TRUE(rewrite(servers_file({"192.0.2.6"})));
	EXPECT_EQ(ns_count, 3) << "not watched without a query";
	file_watch_del("/tmp", "resolv.conf.auto", probe);
}

/* Without the resolver file no nameserver is known (server 0): the attempt
 * goes to the node's own resolver at 127.0.0.1, whose answer comes from the
 * address asked and counts. The file is not watched. */
TEST_F(Probe, MissingResolverFile)
{
	ASSERT_TRUE(r_.listen("127.0.0.1"));
	make_query(1);
	EXPECT_EQ(ns_watch, nullptr);
	ASSERT_TRUE(send_and_wait(4500));
	EXPECT_EQ(g_events.back().kind, "response");
	EXPECT_EQ(dns_query_get_result(q_), 1);
	EXPECT_EQ(q_->server, 0u);
	EXPECT_EQ(r_.servers(), std::vector<std::string>{"127.0.0.1"});
	write_file("/tmp/resolv.conf.auto", servers_file({"127.0.0.1"}));
	run_for(300);
	EXPECT_EQ(ns_count, 0);
}

/* A FIFO planted at the resolver file is no resolver file: the read fails at
 * once (a blocking open would wait for a writer forever), nothing is watched
 * and the attempt goes where it goes without the file. */
TEST_F(Probe, FifoAsResolverFile)
{
	ASSERT_EQ(mkfifo("/tmp/resolv.conf.auto", 0600), 0);
	alarm(20); /* a blocked read ends the run here */
	EXPECT_EQ(ns_init(), 0);
	EXPECT_EQ(ns_watch, nullptr);
	EXPECT_EQ(ns_count, 0);
	ASSERT_TRUE(r_.listen("127.0.0.1"));
	make_query(1);
	ASSERT_TRUE(send_and_wait(4500));
	alarm(0);
	EXPECT_EQ(q_->server, 0u);
	EXPECT_EQ(r_.servers(), std::vector<std::string>{"127.0.0.1"});
}

/* DS-Lite: every attempt goes to br-lan's address (the bridge 192.0.2.1/24
 * the outer test made), none to the resolver file's servers. */
TEST_F(Probe, DsliteAsksLanAddress)
{
	write_file("/etc/config/network",
	           "config interface 'lan'\n\toption proto 'static'\n\n"
	           "config interface 'wan'\n\toption proto 'dhcp'\n\toption wan_type 'dslite'\n");
	write_file("/tmp/resolv.conf.auto", servers_file({"127.0.0.1"}));
	ASSERT_TRUE(r_.listen("127.0.0.1"));
	ASSERT_TRUE(r_.listen("192.0.2.1"));
	r_.on_query = [](responder &r, const seen_query &q) {
		r.reply(q, responder::a_answer(q, {}, 2));
	};
	uint32_t lan = 0;
	ASSERT_EQ(lv_get_lan_ip(&lan), 0);
	EXPECT_EQ(ip_text(lan), "192.0.2.1");
	EXPECT_TRUE(lv_check_wan_dslite());
	make_query(1);
	ASSERT_TRUE(send_and_wait(2000));
	EXPECT_EQ(r_.servers(), (std::vector<std::string>{"192.0.2.1", "192.0.2.1", "192.0.2.1"}));
}

/* DS-Lite with an address-less br-lan: attempts send nothing and time out. */
TEST_F(Probe, DsliteWithoutLanAddress)
{
	write_file("/etc/config/network", "config interface 'wan'\n\toption wan_type 'dslite-x'\n");
	write_file("/tmp/resolv.conf.auto", servers_file({"127.0.0.1"}));
	ASSERT_TRUE(r_.listen("127.0.0.1"));
	uint32_t lan = 0;
	EXPECT_EQ(lv_get_lan_ip(&lan), -1);
	make_query(1);
	ASSERT_TRUE(send_and_wait(4500));
	EXPECT_EQ(g_events.back().kind, "timeout");
	EXPECT_EQ(q_->tries, 3);
	EXPECT_TRUE(r_.queries.empty());
}

/* wan_type values that are not DS-Lite, and missing pieces of the package. */
TEST_F(Probe, WanTypeVariants)
{
	struct wan_case {
		const char *file; /* null: no package file */
		bool dslite;
	} const cases[] = {
	        {"config interface 'wan'\n\toption wan_type 'dslite'\n", true},
	        {"config interface 'wan'\n\toption wan_type 'dhcp'\n", false},
	        {"config interface 'wan'\n\toption wan_type 'dsl'\n", false},
	        {"config interface 'wan'\n\tlist wan_type 'dslite'\n", false},
	        {"config interface 'wan'\n\toption proto 'dhcp'\n", false},
	        {"config interface 'lan'\n\toption wan_type 'dslite'\n", false},
	        {nullptr, false},
	};
	for (const wan_case &c : cases) {
		SCOPED_TRACE(c.file ? c.file : "(no file)");
		if (c.file)
			write_file("/etc/config/network", c.file);
		else
			unlink("/etc/config/network");
		EXPECT_EQ(lv_check_wan_dslite(), c.dslite);
	}
}

} // namespace
