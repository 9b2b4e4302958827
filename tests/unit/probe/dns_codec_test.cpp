/*
 * Builds DNS messages byte by byte and checks how they are decoded, sent and received, and how a
 * default server is picked from a resolver file. The decoding tests go through parse, which
 * returns an owned list and the errno left behind, and compare the list as lines of text. The
 * socket tests exchange real datagrams over loopback, and those that need port 53 are skipped when
 * it cannot be bound. A null result can mean an error, an empty answer or nothing received, so the
 * tests set errno or the match flag to a marker beforehand and check it after the call.
 */
#include "probe/dns_codec.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "unit/probe/dns_test_util.h"

using namespace dnstest;

namespace
{

// unique_ptr calls its deleter only for a non-null pointer, so a null parse result never reaches
// VdDns_FreeResult, which would report it as an error.
struct list_deleter {
	void operator()(dns_answer *a) const
	{
		VdDns_FreeResult(a);
	}
};
using list_ptr = std::unique_ptr<dns_answer, list_deleter>;

/* Parse of exactly these bytes (a heap copy of their size, so that a read past
 * the end is caught under the sanitizers). */
list_ptr parse(const bytes &msg, bool all_sections, int *err)
{
	auto copy = std::make_unique<uint8_t[]>(msg.size() ? msg.size() : 1);
	// data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
	if (!msg.empty())
		memcpy(copy.get(), msg.data(), msg.size());
	// A marker that no parse error uses: finding it afterwards shows that the parser left errno
	// alone, which is different from setting it to 0.
	errno = 4242;
	list_ptr l(dns_parse_message(copy.get(), msg.size(), all_sections));
	*err = errno;
	return l;
}

// Waits at most one second and gives false on a timeout or a poll error. Receiving calls in these
// tests come after it, because with nothing pending they would return null just as they do for a
// refused message.
bool wait_readable(int fd)
{
	pollfd p{fd, POLLIN, 0};
	return poll(&p, 1, 1000) == 1;
}

/* Question "www.example.com" at offset 12; "example.com" starts at 16. */
const bytes k_qname = name("www.example.com");

// The counts go into the header as given and are not derived from records, so a test can announce
// a record and append malformed bytes for it by hand. The question name takes 17 bytes and its
// type and class 4, so the first record starts at 12 + 17 + 4 = 33. Offsets in the cases rely on
// this.
bytes answer_msg(unsigned flags, unsigned an, unsigned ns, unsigned ar,
                 std::initializer_list<bytes> records)
{
	bytes m = cat({hdr(0x1234, flags, 1, an, ns, ar), question(k_qname)});
	for (const bytes &r : records)
		m.insert(m.end(), r.begin(), r.end());
	return m;
}

struct parse_case {
	const char *what;
	bytes msg;
	bool all_sections;
	std::vector<std::string> want; /* empty: null result */
	int want_errno;                /* for a null result; 4242 = unchanged */
};

TEST(DnsCodecParse, Messages)
{
	// The arguments of rr are owner, type, TTL and data. Pointer 16 skips the 4 bytes of the "www"
	// label at 12, so the owner reads "example.com".
	const bytes ns_rec = rr(ptr(16), 2, 60, name("ns1.example.com"));
	const bytes ar_rec = rr(name("ns1.example.com"), 1, 70, ipv4(192, 0, 2, 53));
	// The malformed cases depend on exact offsets. A pointer to 33 hits the first record's own
	// owner. In the loop case, the first record has a 2-byte owner and 10 fixed bytes, so its data
	// starts at 33 + 2 + 10 = 45; the name there points to 49 and the one at 49 points back to 45.
	// That record is of a skipped type, so the loop is only entered through the second record's
	// owner. The pointer 200 lies beyond a message of 49 bytes. The CNAME case announces 1 data
	// byte while its name takes 5.
	const std::vector<parse_case> cases = {
	        {"A record, owner is a pointer to the question",
	         answer_msg(0x8180, 1, 0, 0, {rr(ptr(12), 1, 300, ipv4(93, 184, 216, 34))}),
	         false,
	         {"www.example.com A 93.184.216.34 300"},
	         0},
	        {"owner with labels, then a pointer",
	         answer_msg(0x8180, 1, 0, 0,
	                    {rr(cat({{3, 'f', 'o', 'o'}, ptr(16)}), 1, 5, ipv4(192, 0, 2, 1))}),
	         false,
	         {"foo.example.com A 192.0.2.1 5"},
	         0},
	        {"CNAME then A, in message order",
	         answer_msg(0x8180, 2, 0, 0,
	                    {rr(ptr(12), 5, 10, cat({{4, 'e', 'd', 'g', 'e'}, ptr(16)})),
	                     rr(name("edge.example.com"), 1, 20, ipv4(198, 51, 100, 7))}),
	         false,
	         {"www.example.com CNAME edge.example.com 10",
	          "edge.example.com A 198.51.100.7 20"},
	         0},
	        {"AAAA record",
	         answer_msg(0x8180, 1, 0, 0,
	                    {rr(ptr(12), 28, 1,
	                        {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}),
	         false,
	         {"www.example.com AAAA 2001:db8::1 1"},
	         0},
	        {"OPT and TXT records skipped, the A after them kept",
	         answer_msg(0x8180, 3, 0, 0,
	                    {rr({0}, 41, 0, {}), rr(ptr(12), 16, 9, {3, 'a', 'b', 'c'}),
	                     rr(ptr(12), 1, 2, ipv4(203, 0, 113, 9))}),
	         false,
	         {"www.example.com A 203.0.113.9 2"},
	         0},
	        {"A record with too short data is skipped",
	         answer_msg(0x8180, 2, 0, 0,
	                    {rr(ptr(12), 1, 2, {1, 2, 3}), rr(ptr(12), 1, 3, ipv4(192, 0, 2, 3))}),
	         false,
	         {"www.example.com A 192.0.2.3 3"},
	         0},
	        {"A and AAAA records with longer data give their first bytes",
	         answer_msg(0x8180, 2, 0, 0,
	                    {rr(ptr(12), 1, 2, {192, 0, 2, 4, 9, 9}),
	                     rr(ptr(12), 28, 3,
	                        cat({{0x20, 0x01, 0x0d, 0xb8}, bytes(11, 0), {2, 7, 7}}))}),
	         false,
	         {"www.example.com A 192.0.2.4 2", "www.example.com AAAA 2001:db8::2 3"},
	         0},
	        {"RCODE 0 without answers", answer_msg(0x8180, 0, 0, 0, {}), false, {}, 4242},
	        {"authority NS not returned by default",
	         answer_msg(0x8180, 0, 1, 1, {ns_rec, ar_rec}),
	         false,
	         {},
	         4242},
	        {"all sections: NS and additional after an empty answer section",
	         answer_msg(0x8180, 0, 1, 1, {ns_rec, ar_rec}),
	         true,
	         {"example.com NS ns1.example.com 60", "ns1.example.com A 192.0.2.53 70"},
	         0},
	        {"all sections: answers, then authority, then additional",
	         answer_msg(0x8180, 1, 1, 1,
	                    {rr(ptr(12), 1, 1, ipv4(192, 0, 2, 8)), ns_rec, ar_rec}),
	         true,
	         {"www.example.com A 192.0.2.8 1", "example.com NS ns1.example.com 60",
	          "ns1.example.com A 192.0.2.53 70"},
	         0},
	        {"all sections: additional after an empty authority section",
	         answer_msg(0x8180, 0, 0, 1, {ar_rec}),
	         true,
	         {"ns1.example.com A 192.0.2.53 70"},
	         0},
	        {"question section ends the message early",
	         cat({hdr(1, 0x8180, 3, 0), question(k_qname)}),
	         false,
	         {},
	         4242},
	        {"header only", hdr(1, 0x8180, 0, 0), false, {}, 4242},
	        {"shorter than a header", {0x12, 0x34, 0x81, 0x80, 0, 1}, false, {}, EBADMSG},
	        {"pointer to itself",
	         answer_msg(0x8180, 1, 0, 0, {rr(ptr(33), 1, 1, ipv4(192, 0, 2, 1))}),
	         false,
	         {},
	         EBADMSG},
	        {"pointer loop between two names (kept in a skipped record at 45 and 49)",
	         answer_msg(0x8180, 2, 0, 0,
	                    {rr(ptr(12), 16, 1, {1, 'a', 0xC0, 49, 1, 'b', 0xC0, 45}),
	                     rr(ptr(49), 1, 1, ipv4(192, 0, 2, 1))}),
	         false,
	         {},
	         EBADMSG},
	        {"forward pointer",
	         answer_msg(0x8180, 1, 0, 0, {rr(ptr(200), 1, 1, ipv4(192, 0, 2, 1))}),
	         false,
	         {},
	         EBADMSG},
	        {"record data runs past the end",
	         cat({answer_msg(0x8180, 1, 0, 0, {}), ptr(12), u16(1), u16(1), u32(1), u16(40),
	              ipv4(1, 2, 3, 4)}),
	         false,
	         {},
	         EBADMSG},
	        {"CNAME data name longer than its record data",
	         answer_msg(0x8180, 1, 0, 0,
	                    {cat({ptr(12), u16(5), u16(1), u32(1), u16(1), name("abc")})}),
	         false,
	         {},
	         EBADMSG},
	};
	// An empty want stands for a null list, which describe turns into no lines. Two kinds of null
	// are told apart by errno: a well-formed message with nothing to return leaves the marker
	// 4242, and a damaged one gives EBADMSG. The case with a question count of 3 and one question
	// present belongs to the first kind, since it announces no answers.
	for (const parse_case &c : cases) {
		SCOPED_TRACE(c.what);
		int err = 0;
		list_ptr l = parse(c.msg, c.all_sections, &err);
		EXPECT_EQ(describe(l.get()), c.want);
		// errno is compared only where no records are expected; the 0 in the other rows is a
		// filler that is not checked.
		if (c.want.empty()) {
			EXPECT_EQ(err, c.want_errno);
		}
	}
}

// The response code is the low four bits of the flags, so 0x8180 | 3 carries code 3 and must give
// ENXIO. Each message also holds a valid A record, which shows that the code decides and the
// records are not returned.
TEST(DnsCodecParse, RcodeMapsToErrno)
{
	// Indexed by response code. Entry 0 only keeps the index aligned, as the loop starts at 1;
	// codes 11 to 15 share EIO.
	const int want[16] = {0,      ENOEXEC, EBUSY,  ENXIO, EIO, EACCES, ENOENT, ENXIO,
	                      ECHILD, EACCES,  ENFILE, EIO,   EIO, EIO,    EIO,    EIO};
	for (unsigned rcode = 1; rcode < 16; rcode++) {
		SCOPED_TRACE(rcode);
		int err = 0;
		list_ptr l = parse(
		        answer_msg(0x8180 | rcode, 1, 0, 0, {rr(ptr(12), 1, 1, ipv4(1, 2, 3, 4))}),
		        false, &err);
		EXPECT_EQ(l, nullptr);
		EXPECT_EQ(err, want[rcode]);
	}
}

/* Names at the limit: 255 characters decode, 256 do not fit the buffer. */
TEST(DnsCodecParse, NameLengthLimit)
{
	// Both names keep their labels within 63 bytes, so only the total length can make a
	// difference: 4 * 63 + 3 dots = 255, and 3 * 63 + 3 dots + 62 + 2 = 256.
	const std::string l63(63, 'a');
	const std::string n255 = l63 + "." + l63 + "." + l63 + "." + l63;
	const std::string n256 = l63 + "." + l63 + "." + l63 + "." + std::string(62, 'b') + ".c";
	for (const std::string &n : {n255, n256}) {
		const size_t total = n.size();
		SCOPED_TRACE(total);
		const bytes m =
		        answer_msg(0x8180, 1, 0, 0, {rr(name(n), 1, 1, ipv4(192, 0, 2, 1))});
		char out[DNS_NAME_BUF];
		// Offset 33 is the owner of the first record, directly after the question.
		const int r = dns_read_name(m.data(), m.size(), 33, out, true);
		if (total == 255) {
			// On the wire each dot becomes a length byte, and there is one more length byte in
			// front and a zero byte at the end: 255 characters take 257 bytes.
			EXPECT_EQ(r, static_cast<int>(total) + 2);
			EXPECT_EQ(std::string(out), n);
		} else {
			EXPECT_EQ(r, -1);
			EXPECT_EQ(errno, EBADMSG);
		}
	}
}

/* A name decoded with first false continues the text the output holds. */
TEST(DnsCodecParse, ReadNameContinuesAName)
{
	/* "example.com" at 12 (its zero byte at 24), "www" and a pointer to it at 25 */
	const bytes m =
	        cat({hdr(1, 0x8180, 0, 0), name("example.com"), {3, 'w', 'w', 'w'}, ptr(12)});
	// Joining would need 250 + 1 + 11 = 262 characters. The case expects the held text back
	// unchanged, so a failed continuation must not leave a partly added name.
	const std::string long_text(250, 'a');
	// want is the number of bytes the name takes at pos, not the length of the text. At 25 that is
	// 4 for the "www" label and 2 for the pointer, so 6; the bytes behind the pointer do not
	// count. With first true the held text is ignored, as "junk" shows; with first false a dot
	// joins the two parts, except for the root name, which adds nothing.
	struct read_case {
		const char *what;
		size_t pos;
		bool first;
		std::string held; /* output before the call */
		int want;
		std::string out;
	} const cases[] = {
	        {"whole name", 12, true, "junk", 13, "example.com"},
	        {"labels, then a pointer", 25, true, "", 6, "www.example.com"},
	        {"continues the held name", 12, false, "www", 13, "www.example.com"},
	        {"root name adds nothing", 24, false, "www", 1, "www"},
	        {"continuation over 255 characters", 12, false, long_text, -1, long_text},
	};
	for (const read_case &c : cases) {
		SCOPED_TRACE(c.what);
		char out[DNS_NAME_BUF] = "";
		// The extra byte copies the terminator, which a continuing call needs to find the end of
		// the held text.
		memcpy(out, c.held.c_str(), c.held.size() + 1);
		EXPECT_EQ(dns_read_name(m.data(), m.size(), c.pos, out, c.first), c.want);
		EXPECT_EQ(std::string(out), c.out);
	}
	// Without a zero byte anywhere in the buffer the held text has no end. This counts as a bad
	// argument, EINVAL, and not as a bad message, EBADMSG.
	char unterminated[DNS_NAME_BUF];
	memset(unterminated, 'a', sizeof(unterminated));
	errno = 0;
	EXPECT_EQ(dns_read_name(m.data(), m.size(), 12, unterminated, false), -1);
	EXPECT_EQ(errno, EINVAL);
}

/* Every prefix of a valid answer is refused as a whole; none is read past. */
TEST(DnsCodecParse, TruncatedAtEveryOffset)
{
	const bytes full = answer_msg(0x8180, 2, 0, 0,
	                              {rr(ptr(12), 5, 10, cat({{4, 'e', 'd', 'g', 'e'}, ptr(16)})),
	                               rr(name("edge.example.com"), 1, 20, ipv4(198, 51, 100, 7))});
	int err = 0;
	// Shows first that the whole message parses to two records; without this the failures below
	// could come from a broken message instead of the cut.
	ASSERT_EQ(describe(parse(full, false, &err).get()).size(), 2u);
	// The lengths include 0, cuts inside the header and the cut exactly between the two records.
	// In that last case a complete CNAME has been read, but the header announces two answers, so
	// the CNAME must not be returned alone.
	for (size_t len = 0; len < full.size(); len++) {
		SCOPED_TRACE(len);
		list_ptr l = parse(bytes(full.begin(), full.begin() + static_cast<long>(len)),
		                   false, &err);
		EXPECT_EQ(l, nullptr);
		EXPECT_EQ(err, EBADMSG);
	}
}

// The result counts every byte walked over, skipped records included. Both records here take 2 +
// 10 + 4 = 16 bytes, so the call returns 32 although only the A record is in the list.
TEST(DnsCodecParse, ParseRecordsReportsBytesUsed)
{
	const bytes m = answer_msg(
	        0x8180, 2, 0, 0,
	        {rr(ptr(12), 16, 9, {3, 'a', 'b', 'c'}), rr(ptr(12), 1, 2, ipv4(203, 0, 113, 9))});
	dns_answer *list = nullptr;
	const size_t start = 12 + k_qname.size() + 4;
	EXPECT_EQ(dns_parse_records(m.data(), m.size(), start, 2, &list),
	          static_cast<int>(m.size() - start));
	EXPECT_EQ(describe(list), std::vector<std::string>{"www.example.com A 203.0.113.9 2"});
	VdDns_FreeResult(list);
	// Asking for three records where two exist fails after both were read. list still holds the
	// old pointer before the call, so the null shows that the call itself resets the output on
	// failure.
	EXPECT_EQ(dns_parse_records(m.data(), m.size(), start, 3, &list), -1);
	EXPECT_EQ(list, nullptr);
}

TEST(DnsCodec, FreeNullList)
{
	errno = 0;
	EXPECT_EQ(VdDns_FreeResult(nullptr), -EINVAL);
	EXPECT_EQ(errno, EINVAL);
}

// Gives each test a client socket on a port chosen by the system, and keeps the server sockets it
// opens for as long as the fixture lives.
class DnsCodecSocket : public ::testing::Test
{
      protected:
	/* a loopback address of its own, so port 53 is free for the test */
	static constexpr const char *k_server_ip = "127.83.0.1";

	void SetUp() override
	{
		client_ = udp_bound("127.0.0.1", 0);
		ASSERT_GE(client_, 0);
	}
	void TearDown() override
	{
		// TearDown runs even when SetUp failed, and client_ may then be negative.
		if (client_ >= 0)
			close(client_);
	}
	/* a port-53 socket of our own, or skip */
	int server53(const char *ip = k_server_ip)
	{
		int fd = udp_bound(ip, 53, false);
		// A failed bind is only reported as -1. The test has to skip by itself, because GTEST_SKIP
		// returns from the function it stands in and would not end the caller.
		if (fd < 0)
			return -1;
		// servers_ keeps the descriptor from here on; callers use the returned number but must not
		// close it.
		servers_.emplace_back(std::make_unique<fd_guard>(fd));
		return fd;
	}

	int client_ = -1;
	std::vector<std::unique_ptr<fd_guard>> servers_;
};

/* The 3+7 name makes a 29-byte query; the port given is replaced by 53. */
TEST_F(DnsCodecSocket, QueryBytesAndPort)
{
	int srv = server53();
	if (srv < 0)
		GTEST_SKIP() << "cannot bind port 53";
	// Port 9999 is deliberately not the one srv listens on, so the datagram arrives only if the
	// sender replaces the port.
	sockaddr_in to = addr4(k_server_ip, 9999);
	uint16_t id = 0;
	ASSERT_EQ(dns_send_query(client_, "abc.example", reinterpret_cast<sockaddr *>(&to),
	                         sizeof(to), &id),
	          0);
	uint8_t buf[512];
	ssize_t n = recv(srv, buf, sizeof(buf), 0);
	// 12 header bytes, 13 for the name (1 + 3, 1 + 7 and the final zero) and 4 for type and class
	// make 29.
	ASSERT_EQ(n, 29);
	// The ID is not fixed, so the expected bytes take it from the value the call handed back.
	// After it come the flags with only recursion desired set, a question count of 1 and three
	// zero counts; the last four bytes are type A and class IN.
	const bytes want = cat({u16(id),
	                        {0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0},
	                        {3, 'a', 'b', 'c', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0},
	                        {0, 1, 0, 1}});
	EXPECT_EQ(bytes(buf, buf + n), want);

	ASSERT_EQ(VdDns_SendRequest(client_, "abc.example", reinterpret_cast<sockaddr *>(&to),
	                            sizeof(to)),
	          0);
	EXPECT_EQ(recv(srv, buf, sizeof(buf), 0), 29);
}

// Several rows break two rules at once or sit next to another rule, so they also fix the order of
// the checks. A 256-character name gives ENAMETOOLONG even with socket -1, and also although it is
// a single label over 63.
TEST_F(DnsCodecSocket, SendRequestRefusals)
{
	sockaddr_in v4 = addr4(k_server_ip, 53);
	sockaddr_in6 v6{};
	v6.sin6_family = AF_INET6;
	// Has the size and content of a valid IPv4 address, so nothing but the family can cause the
	// refusal.
	sockaddr_in unix_like = v4;
	unix_like.sin_family = AF_UNIX;
	const std::string long_name(256, 'a');
	// 68 characters in total, well under 255, so only the limit on a single label applies.
	const std::string long_label = std::string(64, 'a') + ".com";
	auto *p4 = reinterpret_cast<sockaddr *>(&v4);
	struct refusal {
		const char *what;
		int sock;
		const char *name;
		const sockaddr *addr;
		socklen_t len;
		int want;
	} const cases[] = {
	        {"socket 0", 0, "a.b", p4, sizeof(v4), -EINVAL},
	        {"negative socket", -1, "a.b", p4, sizeof(v4), -EINVAL},
	        {"bad socket, long name", -1, long_name.c_str(), p4, sizeof(v4), -ENAMETOOLONG},
	        {"null name", client_, nullptr, p4, sizeof(v4), -EINVAL},
	        {"null address", client_, "a.b", nullptr, sizeof(v4), -EINVAL},
	        {"zero length", client_, "a.b", p4, 0, -EINVAL},
	        {"short address", client_, "a.b", p4, 8, -EINVAL},
	        {"name over 255", client_, long_name.c_str(), p4, sizeof(v4), -ENAMETOOLONG},
	        {"label over 63", client_, long_label.c_str(), p4, sizeof(v4), -EINVAL},
	        {"empty label", client_, "a..b", p4, sizeof(v4), -EINVAL},
	        {"empty name", client_, "", p4, sizeof(v4), -EINVAL},
	        {"IPv6 server", client_, "a.b", reinterpret_cast<sockaddr *>(&v6), sizeof(v6),
	         -ENOSYS},
	        {"other family", client_, "a.b", reinterpret_cast<sockaddr *>(&unix_like),
	         sizeof(v4), -EFAULT},
	};
	for (const refusal &c : cases) {
		SCOPED_TRACE(c.what);
		errno = 0;
		EXPECT_EQ(VdDns_SendRequest(c.sock, c.name, c.addr, c.len), c.want);
		// The error is reported twice, as a negative result and as the same positive value in
		// errno; callers may use either.
		EXPECT_EQ(errno, -c.want);
	}
}

TEST_F(DnsCodecSocket, ReceiveParsesFirstDatagramOnly)
{
	fd_guard peer(udp_bound("127.0.0.1", 0));
	fd_guard other(udp_bound("127.0.0.2", 0));
	ASSERT_GE(peer.fd, 0);
	ASSERT_GE(other.fd, 0);

	// A value the call must overwrite: null with errno 0 is how an empty socket is told from an
	// error.
	errno = 77;
	EXPECT_EQ(VdDns_RecvAndResolve(client_, nullptr, false), nullptr);
	EXPECT_EQ(errno, 0) << "nothing pending";
	// Descriptor 0 is refused as an argument, as it is when sending.
	EXPECT_EQ(VdDns_RecvAndResolve(0, nullptr, false), nullptr);
	EXPECT_EQ(errno, EINVAL);

	/* a first datagram cut inside its record, and the rest of it as a second
	 * one: the two are never parsed as one message */
	const bytes full = answer_msg(0x8180, 1, 0, 0, {rr(ptr(12), 1, 300, ipv4(192, 0, 2, 1))});
	// Leaves one of the four address bytes in the first datagram, so the header, question and
	// record header are complete and only the data is short.
	const size_t cut = full.size() - 3;
	ASSERT_TRUE(send_to(peer.fd, client_,
	                    bytes(full.begin(), full.begin() + static_cast<long>(cut))));
	ASSERT_TRUE(send_to(other.fd, client_,
	                    bytes(full.begin() + static_cast<long>(cut), full.end())));
	ASSERT_TRUE(wait_readable(client_));
	// This one call must also take the second piece off the socket. If it stayed queued, it would
	// be the first datagram for the next receive below, which expects a whole answer.
	EXPECT_EQ(VdDns_RecvAndResolve(client_, nullptr, false), nullptr);
	EXPECT_EQ(errno, EBADMSG);

	/* two whole answers: the first is the result, from is the last sender */
	ASSERT_TRUE(send_to(peer.fd, client_, full));
	ASSERT_TRUE(send_to(other.fd, client_,
	                    answer_msg(0x8180, 1, 0, 0, {rr(ptr(12), 1, 1, ipv4(192, 0, 2, 99))})));
	ASSERT_TRUE(wait_readable(client_));
	sockaddr_in from{};
	list_ptr l(VdDns_RecvAndResolve(client_, reinterpret_cast<sockaddr *>(&from), false));
	EXPECT_EQ(describe(l.get()), std::vector<std::string>{"www.example.com A 192.0.2.1 300"});
	// The address comes from other although the records come from peer, so without a match against
	// an expected server, from does not say who sent the result.
	EXPECT_EQ(from.sin_addr.s_addr, local_addr(other.fd).sin_addr.s_addr);
	EXPECT_EQ(from.sin_port, local_addr(other.fd).sin_port);
}

/* Only a response from the server asked, port 53, with the query's ID and
 * question counts; everything else is dropped. */
TEST_F(DnsCodecSocket, AnswerMustMatchTheQuery)
{
	int srv = server53();
	// Each wrong sender differs in one point only: this one has the right port on another address,
	// and wrong_port below has the right address on another port.
	int wrong_ip = server53("127.83.0.2");
	if (srv < 0 || wrong_ip < 0)
		GTEST_SKIP() << "cannot bind port 53";
	fd_guard wrong_port(udp_bound(k_server_ip, 5353));
	ASSERT_GE(wrong_port.fd, 0);

	const bytes good_rr = rr(ptr(12), 1, 1, ipv4(192, 0, 2, 1));
	// The header announces one question and one answer whatever q holds. The answer's owner is a
	// pointer to 12, so it takes its name from the question in q.
	auto reply = [&](unsigned id, unsigned flags, const bytes &q) {
		return cat({hdr(id, flags, 1, 1), q, good_rr});
	};
	const dns_expect expect{addr4(k_server_ip, 53), 0x1234, "www.example.com"};
	// Each message fails for one reason. For example, flags 0x0100 lack the top bit that marks a
	// response, question type 28 asks for AAAA instead of A, and the two-byte message has the
	// right ID but no full header.
	struct spoof {
		const char *what;
		int from;
		bytes msg;
	} const spoofs[] = {
	        {"wrong source address", wrong_ip, reply(0x1234, 0x8180, question(k_qname))},
	        {"wrong source port", wrong_port.fd, reply(0x1234, 0x8180, question(k_qname))},
	        {"wrong ID", srv, reply(0x1235, 0x8180, question(k_qname))},
	        {"not a response", srv, reply(0x1234, 0x0100, question(k_qname))},
	        {"other name", srv, reply(0x1234, 0x8180, question(name("www.example.org")))},
	        {"other type", srv, reply(0x1234, 0x8180, question(k_qname, 28))},
	        {"no question", srv,
	         cat({hdr(0x1234, 0x8180, 0, 1),
	              rr(name("www.example.com"), 1, 1, ipv4(192, 0, 2, 1))})},
	        {"short", srv, {0x12, 0x34}},
	};
	for (const spoof &s : spoofs) {
		SCOPED_TRACE(s.what);
		ASSERT_TRUE(send_to(s.from, client_, s.msg));
		ASSERT_TRUE(wait_readable(client_));
		// Neither 0 nor 1, so the check below shows that the call wrote the flag. The null result
		// alone would not do, as a matching error response also returns null.
		int matched = 7;
		EXPECT_EQ(dns_recv_answer(client_, &expect, false, &matched), nullptr);
		EXPECT_EQ(matched, 0);
	}

	/* spoofs queued before the real answer do not hide it; the name's case may differ */
	ASSERT_TRUE(send_to(srv, client_, reply(0x9999, 0x8180, question(k_qname))));
	ASSERT_TRUE(
	        send_to(srv, client_, reply(0x1234, 0x8180, question(name("WWW.Example.COM")))));
	ASSERT_TRUE(wait_readable(client_));
	int matched = 0;
	list_ptr l(dns_recv_answer(client_, &expect, false, &matched));
	EXPECT_EQ(matched, 1);
	// The owner appears in the letter case of the response, not of the query, because it is
	// decoded through the pointer into the response's question.
	EXPECT_EQ(describe(l.get()), std::vector<std::string>{"WWW.Example.COM A 192.0.2.1 1"});

	/* a matching error response counts, and carries its errno; also one
	 * without the question (FORMERR, REFUSED from some servers) */
	struct {
		bytes msg;
		int err;
	} const errors[] = {
	        {reply(0x1234, 0x8182, question(k_qname)), EBUSY},
	        {hdr(0x1234, 0x8181, 0, 0), ENOEXEC},
	        {hdr(0x1234, 0x8185, 0, 0), EACCES},
	};
	for (const auto &e : errors) {
		ASSERT_TRUE(send_to(srv, client_, e.msg));
		ASSERT_TRUE(wait_readable(client_));
		matched = 0;
		EXPECT_EQ(dns_recv_answer(client_, &expect, false, &matched), nullptr);
		// matched 1 with a null list tells the caller that the server did answer, so waiting for
		// another datagram is pointless.
		EXPECT_EQ(matched, 1);
		EXPECT_EQ(errno, e.err);
	}
	/* without the question and without an error it is still not ours */
	ASSERT_TRUE(send_to(srv, client_, hdr(0x1234, 0x8180, 0, 0)));
	ASSERT_TRUE(wait_readable(client_));
	EXPECT_EQ(dns_recv_answer(client_, &expect, false, &matched), nullptr);
	EXPECT_EQ(matched, 0);
}

class DnsCodecResolvConf : public ::testing::Test
{
      protected:
	void TearDown() override
	{
		// The result is ignored on purpose: a test that never wrote the file has nothing to
		// remove.
		unlink(path_.c_str());
	}
	void write(const char *text)
	{
		// Mode "w" empties the file, so each case replaces the text of the one before.
		FILE *f = fopen(path_.c_str(), "w");
		ASSERT_NE(f, nullptr);
		fputs(text, f);
		fclose(f);
	}
	// The process ID in the name keeps test processes that run at the same time from sharing the
	// file.
	std::string path_ = testing::TempDir() + "dns_codec_resolv." + std::to_string(getpid());
};

TEST_F(DnsCodecResolvConf, DefaultServer)
{
	struct server_case {
		const char *what;
		const char *file;
		int index;
		bool ipv4_only;
		int want;         /* result */
		const char *addr; /* on success */
	} const cases[] = {
	        {"0.0.0.0 first gives the next line", "nameserver 0.0.0.0\nnameserver 192.0.2.7\n",
	         0, true, 0, "192.0.2.7"},
	        {"a prefix of 0.0.0.0 too", "nameserver 0.0\nnameserver 192.0.2.8\n", 0, true, 0,
	         "192.0.2.8"},
	        {"index counts nameserver lines only",
	         "search lan\nnameserver 192.0.2.1\noptions x\nnameserver 192.0.2.2\n", 1, true, 0,
	         "192.0.2.2"},
	        {"white space folded", "  \tnameserver \t 192.0.2.9  \r\n", 0, true, 0,
	         "192.0.2.9"},
	        {"IPv6 skipped for IPv4 only", "nameserver 2001:db8::53\nnameserver 192.0.2.4\n", 0,
	         true, 0, "192.0.2.4"},
	        {"IPv6 taken otherwise", "nameserver 2001:db8::53\nnameserver 192.0.2.4\n", 0,
	         false, 0, "2001:db8::53"},
	        {"a bad line tries the next", "nameserver bogus\nnameserver 192.0.2.5\n", 0, true,
	         0, "192.0.2.5"},
	        {"comment and short lines passed over",
	         "# nameserver 192.0.2.1\nnameserver\nnameserverX\nnameserver 192.0.2.6\n", 0, true,
	         0, "192.0.2.6"},
	        {"only a bad candidate", "nameserver 192.0.2.1\nnameserver 300.1.1.1\n", 1, true,
	         -EIO, nullptr},
	        {"index beyond the lines", "nameserver 192.0.2.1\n", 1, true, -ENOENT, nullptr},
	        {"no nameserver at all", "search lan\n", 0, true, -ENOENT, nullptr},
	};
	for (const server_case &c : cases) {
		SCOPED_TRACE(c.what);
		write(c.file);
		// The IPv6 structure is the larger one, so it has room for either family.
		sockaddr_in6 out{};
		auto *sa = reinterpret_cast<sockaddr *>(&out);
		errno = 0;
		ASSERT_EQ(dns_default_server_from(path_.c_str(), sa, c.index, c.ipv4_only), c.want);
		// Failing cases have no address to compare; their addr is null.
		if (c.want != 0) {
			EXPECT_EQ(errno, -c.want);
			continue;
		}
		char text[INET6_ADDRSTRLEN] = "";
		if (sa->sa_family == AF_INET6) {
			inet_ntop(AF_INET6, &out.sin6_addr, text, sizeof(text));
			EXPECT_EQ(out.sin6_port, htons(53));
		} else {
			sockaddr_in v4;
			// Copying into a real sockaddr_in avoids reading the IPv6 object through a pointer of
			// another type.
			memcpy(&v4, &out, sizeof(v4));
			ASSERT_EQ(v4.sin_family, AF_INET);
			inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
			EXPECT_EQ(v4.sin_port, htons(53));
		}
		EXPECT_STREQ(text, c.addr);
	}
}

// This test writes no file, and a missing file gives -ENOENT. The two -EINVAL results therefore
// show that the arguments are checked before the file is opened.
TEST_F(DnsCodecResolvConf, BadArguments)
{
	sockaddr_in6 out{};
	EXPECT_EQ(dns_default_server_from(path_.c_str(), nullptr, 0, true), -EINVAL);
	EXPECT_EQ(dns_default_server_from(path_.c_str(), reinterpret_cast<sockaddr *>(&out), -1,
	                                  true),
	          -EINVAL);
	EXPECT_EQ(dns_default_server_from("/nonexistent/resolv.conf",
	                                  reinterpret_cast<sockaddr *>(&out), 0, true),
	          -ENOENT);
	EXPECT_EQ(errno, ENOENT);
}

} // namespace
