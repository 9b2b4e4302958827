/* What the ICMP echo probe makes of the bytes a raw socket hands it, and the
 * sequence numbers it gives its records. Sockets and timing are tested in the
 * sandbox (tests/component/probe/ping_inside.cpp). */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "probe/ping_query.h"

namespace
{

constexpr uint16_t k_id = 0x1234;

/* An IPv4 header of ihl words (options filled with NOPs), then an echo reply. */
std::vector<uint8_t> datagram(int ihl_words, uint8_t type = 0, uint16_t id = k_id,
                              int64_t sec = 100, int64_t usec = 250)
{
	const size_t ihl = static_cast<size_t>(ihl_words) * 4;
	std::vector<uint8_t> d(ihl + 24, 1);
	d[0] = static_cast<uint8_t>(0x40 | ihl_words);
	const uint8_t src[4] = {192, 0, 2, 2};
	memcpy(&d[12], src, 4);
	uint8_t *icmp = &d[ihl];
	icmp[0] = type;
	icmp[1] = 0;
	icmp[4] = static_cast<uint8_t>(id >> 8);
	icmp[5] = static_cast<uint8_t>(id);
	icmp[6] = 0x01;
	icmp[7] = 0x02;
	memcpy(icmp + 8, &sec, 8);
	memcpy(icmp + 16, &usec, 8);
	return d;
}

TEST(PingParse, RepliesByTheirOwnHeaderLength)
{
	for (int words : {5, 6, 15}) {
		SCOPED_TRACE(words);
		const std::vector<uint8_t> d = datagram(words);
		ping_reply r{};
		ASSERT_TRUE(ping_parse_reply(d.data(), d.size(), k_id, &r));
		EXPECT_EQ(r.seq, 0x0102);
		EXPECT_EQ(r.sent_us, 100 * 1000000 + 250);
		const uint8_t src[4] = {192, 0, 2, 2};
		EXPECT_EQ(memcmp(&r.sender, src, 4), 0);
	}
}

TEST(PingParse, DropsWhatIsNotOurEchoReply)
{
	struct bad {
		const char *what;
		std::vector<uint8_t> bytes;
	};
	std::vector<uint8_t> short_by_one = datagram(6);
	short_by_one.pop_back();
	std::vector<uint8_t> ipv6 = datagram(5);
	ipv6[0] = 0x65;
	std::vector<uint8_t> ihl_too_small = datagram(5);
	ihl_too_small[0] = 0x44;
	const bad cases[] = {
	        {"empty", {}},
	        {"IPv4 header only", std::vector<uint8_t>(20, 0x45)},
	        {"shorter than its header says", short_by_one},
	        {"not IPv4", ipv6},
	        {"header length below 20", ihl_too_small},
	        {"echo request", datagram(5, 8)},
	        {"destination unreachable", datagram(5, 3)},
	        {"another identifier", datagram(5, 0, k_id + 1)},
	        {"negative seconds", datagram(5, 0, k_id, -1)},
	        {"seconds that overflow", datagram(5, 0, k_id, INT64_MAX)},
	        {"microseconds past the second", datagram(5, 0, k_id, 1, 1000000)},
	        {"negative microseconds", datagram(5, 0, k_id, 1, -1)},
	};
	for (const bad &c : cases) {
		ping_reply r{};
		EXPECT_FALSE(ping_parse_reply(c.bytes.data(), c.bytes.size(), k_id, &r)) << c.what;
	}
}

/* Records set up one after another get 1, 2, 3 ...; after 65535 comes 1, never 0. */
TEST(PingQuery, SequenceNumbersSkipZero)
{
	PING_QUERY a{}, b{}, c{};
	ping_query_init(&a, nullptr, nullptr);
	ping_query_init(&b, nullptr, nullptr);
	EXPECT_EQ(b.seq, a.seq + 1);
	EXPECT_EQ(a.packets, PING_PACKETS);
	EXPECT_EQ(a.timeout_ms, PING_TIMEOUT_MS);
	EXPECT_EQ(a.expected, -1);
	EXPECT_EQ(a.rtt_sum, -1.0);

	g_ping_sock.next_seq = 65534;
	ping_query_init(&c, nullptr, nullptr);
	EXPECT_EQ(c.seq, 65535);
	ping_query_destroy(&c.head);
	EXPECT_EQ(c.seq, 0);
	EXPECT_EQ(c.psock, nullptr);
	ping_query_init(&c, nullptr, nullptr);
	EXPECT_EQ(c.seq, 1);

	/* set up again: taken out of the list first, so the list stays whole */
	ping_query_init(&b, nullptr, nullptr);
	EXPECT_EQ(b.seq, 2);
	int listed = 0;
	PING_QUERY *q;
	list_for_each_entry(q, &g_ping_sock.query_list, sock_node) listed++;
	EXPECT_EQ(listed, 3);

	EXPECT_EQ(a.head.reset(&a.head), 0); /* idle: left alone */
	for (PING_QUERY *p : {&a, &b, &c})
		ping_query_destroy(&p->head);
	EXPECT_TRUE(list_empty(&g_ping_sock.query_list));
	ping_query_destroy(nullptr);
	EXPECT_EQ(g_ping_sock.ufd.fd, -1);
}

} // namespace
