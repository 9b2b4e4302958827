#include "sysinfo/proc_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "test_files.h"

namespace
{

using sysinfo_test::LogCapture;

/* /proc/net/dev as the kernel prints it ("%6s:%8llu %7llu ..."); a wide
 * counter touches the colon. rx is the 1st counter, tx the 9th. */
constexpr std::string_view k_dev =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
        "errs drop fifo colls carrier compressed\n"
        "    lo:     100       1    0    0    0     0          0         0      200       2    0 "
        "   0    0     0       0          0\n"
        " wifi0:    1000      10    0    0    0     0          0         0     2000      20    0 "
        "   0    0     0       0          0\n"
        " wifi1:   10000      10    0    0    0     0          0         0    20000      20    0 "
        "   0    0     0       0          0\n"
        "wifi0.1:100000000      10    0    0    0     0          0         0 200000000      20    "
        "0    0    0     0       0          0\n"
        "  eth0: 4294967297       1    0    0    0     0          0         0        3       1    "
        "0    0    0     0       0          0\n"
        "eth0.1:       5       1    0    0    0     0          0         0        7       1    0 "
        "   0    0     0       0          0\n"
        "abcdefghijklmno:      11       1    0    0    0     0          0         0       13       "
        "1 "
        "   0    0    0     0       0          0\n"
        "abcdefghijkXmno:      17       1    0    0    0     0          0         0       19       "
        "1 "
        "   0    0    0     0       0          0\n";

struct ProcNetTest : sysinfo_test::TempDirTest {
};

TEST_F(ProcNetTest, PatternsSelectAndSumInterfaces)
{
	std::string dev = write("dev", k_dev);
	// Without a star a pattern stands for one interface, and the first match supplies the
	// counters: the two long names share their first ten characters, abcdefghij, so both patterns
	// give 11 and 13. With a star the matches are summed (abcdefghij*: 11 + 17 = 28), and a final
	// ~ leaves out names with a dot.
	const struct {
		const char *pattern;
		uint32_t rx, tx;
	} cases[] = {
	        {"wifi*", 100011000, 200022000}, /* wifi0, wifi1, wifi0.1 */
	        {"wifi*~", 11000, 22000},        /* without the dotted name */
	        {"eth0", 1, 3},                  /* exact: not eth0.1; 2^32 + 1 counts as 1 */
	        {"eth0.1", 5, 7},
	        {"eth", 0, 0}, /* exact name, no such interface */
	        {"nothing*", 0, 0},
	        {"*", 100011000 + 100 + 1 + 5 + 11 + 17, 200022000 + 200 + 3 + 7 + 13 + 19},
	        {"*~", 11000 + 100 + 1 + 11 + 17, 22000 + 200 + 3 + 13 + 19},
	        {"abcdefghijklmno", 11, 13}, /* 15 characters */
	        {"abcdefghijkXmno", 11, 13}, /* names count on 10 characters: first wins */
	        {"abcdefghij*", 28, 32},
	        {"", 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.pattern);
		// 99 is no expected result, so a 0 read back proves that the reader wrote it when nothing
		// matched.
		uint32_t rx = 99, tx = 99;
		ASSERT_EQ(sysinfo::netdev_bytes_read(dev.c_str(), &rx, &tx, c.pattern), 0);
		EXPECT_EQ(rx, c.rx);
		EXPECT_EQ(tx, c.tx);
	}
}

TEST_F(ProcNetTest, BadDevTablesGiveZeroOrTheMessage)
{
	// Cutting before the lo line leaves the two heading lines.
	const std::string hdr(k_dev.substr(0, k_dev.find("    lo:")));
	const std::string good = "  eth0: 5 0 0 0 0 0 0 0 7 0 0 0 0 0 0 0\n";
	const struct {
		// Where a damaged line comes before the good one, 5 and 7 show that it adds nothing and
		// does not end the scan. The binary case gives its length, 7, because the text begins with
		// a NUL that would otherwise end the string.
		const char *what;
		std::string content;
		uint32_t rx, tx;
	} cases[] = {
	        {"empty", "", 0, 0},
	        {"header only", hdr, 0, 0},
	        {"overlong line skipped whole",
	         hdr + "  eth0: " + std::string(4000, '9') + "\n" + good, 5, 7},
	        {"too few counters", hdr + "  eth0: 1 2 3\n" + good, 5, 7},
	        {"no colon", hdr + "  eth0 1 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0\n" + good, 5, 7},
	        {"not numbers", hdr + "  eth0: a b c d e f g h i j k l m n o p\n" + good, 5, 7},
	        {"name of 16", hdr + "abcdefghijklmnop: 1 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0\n" + good,
	         5, 7},
	        {"binary", hdr + std::string("\0\xff\n\x01:\t\n", 7) + good, 5, 7},
	        {"no newline at end", hdr + good.substr(0, good.size() - 1), 5, 7},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string p = write("dev", c.content);
		uint32_t rx = 99, tx = 99;
		EXPECT_EQ(sysinfo::netdev_bytes_read(p.c_str(), &rx, &tx, "eth0"), 0);
		EXPECT_EQ(rx, c.rx);
		EXPECT_EQ(tx, c.tx);
	}
	uint32_t rx, tx;
	LogCapture log;
	EXPECT_EQ(sysinfo::netdev_bytes_read(path("absent").c_str(), &rx, &tx, "eth0"), -1);
	// -1.0 is also what a first call for a pattern returns, so the value alone does not tell a
	// missing table from a missing earlier sample.
	EXPECT_EQ(sysinfo::netdev_speed_read(path("absent").c_str(), "eth0", 0, 1.0), -1.0);
	EXPECT_NE(log.finish().find("ERR: [util_get_netdev_bytes] Failed to open " +
	                            path("absent") + ": No such file or directory\n"),
	          std::string::npos);
}

// rx is the first and tx the ninth of 16 counters, hence seven zeros after each.
std::string dev_table(uint32_t rx, uint32_t tx)
{
	return std::string(k_dev.substr(0, k_dev.find("    lo:"))) +
	       " wifi0: " + std::to_string(rx) + " 0 0 0 0 0 0 0 " + std::to_string(tx) +
	       " 0 0 0 0 0 0 0\n";
}

TEST_F(ProcNetTest, SpeedIsTheAverageSinceThePreviousCall)
{
	// 1048576 more received bytes in one second are 8 * 2^20 bits, so the unit is 2^20 bits per
	// second and the rate 8.0. tx stands still, which makes the minimum 0. The selectors 9 and -1
	// are outside the named ones and still yield a rate.
	const struct {
		int selector;
		double rate;
	} cases[] = {
	        {NETDEV_SPEED_RX, 8.0},
	        {NETDEV_SPEED_TX, 0.0},
	        {NETDEV_SPEED_MIN, 0.0},
	        {NETDEV_SPEED_MAX, 8.0},
	        {NETDEV_SPEED_SUM, 8.0},
	        {9, 8.0},
	        {-1, 8.0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.selector);
		/* one pattern per case: the rate table is per pattern */
		std::string pattern =
		        "wifi0" + std::string(static_cast<size_t>(c.selector + 2), '*');
		// The selector + 2 stars keep the patterns apart and give selector -1 one star. With none
		// it would be plain "wifi0", the pattern of the next test, whose first call expects no
		// earlier sample.
		std::string p = write("dev", dev_table(5000, 7000));
		EXPECT_EQ(sysinfo::netdev_speed_read(p.c_str(), pattern.c_str(), c.selector, 100.0),
		          -1.0);
		write("dev", dev_table(5000 + 1048576, 7000));
		EXPECT_DOUBLE_EQ(
		        sysinfo::netdev_speed_read(p.c_str(), pattern.c_str(), c.selector, 101.0),
		        c.rate);
	}
}

TEST_F(ProcNetTest, SpeedSurvivesCounterWrapAndStandingClock)
{
	// Differences are taken modulo 2^32: 0x00001000 - 0xFFFFF000 is 0x2000, or 8192 bytes. Over 2
	// s that is 4096 bytes per second, and dividing by 2^17 bytes (2^20 bits) gives 0.03125.
	std::string p = write("dev", dev_table(0xFFFFF000u, 0));
	EXPECT_EQ(sysinfo::netdev_speed_read(p.c_str(), "wifi0", NETDEV_SPEED_RX, 10.0), -1.0);
	/* no time passed: no rate, and the baseline stays */
	write("dev", dev_table(0x00001000u, 0));
	// Had this call stored the new counter, the next one at 12.0 would find no difference and
	// return 0 in place of the rate.
	EXPECT_EQ(sysinfo::netdev_speed_read(p.c_str(), "wifi0", NETDEV_SPEED_RX, 10.0), -1.0);
	/* 0x2000 bytes across the wrap in 2 s */
	EXPECT_DOUBLE_EQ(sysinfo::netdev_speed_read(p.c_str(), "wifi0", NETDEV_SPEED_RX, 12.0),
	                 4096.0 / (1 << 17));
	/* the sample moved on: nothing new since */
	EXPECT_DOUBLE_EQ(sysinfo::netdev_speed_read(p.c_str(), "wifi0", NETDEV_SPEED_SUM, 14.0),
	                 0.0);
}

/* One interface in a sample: its name, the index of the device behind it,
 * and its rx and tx byte counters as /proc/net/dev prints them. */
struct iface {
	const char *name;
	unsigned index;
	uint64_t rx, tx;
};

std::string dev_table(std::initializer_list<iface> ifaces)
{
	std::string t(k_dev.substr(0, k_dev.find("    lo:")));
	for (const iface &i : ifaces)
		t += std::string(" ") + i.name + ": " + std::to_string(i.rx) + " 0 0 0 0 0 0 0 " +
		     std::to_string(i.tx) + " 0 0 0 0 0 0 0\n";
	return t;
}

/* the devices of the sample being read, for the reader's index lookup */
const std::initializer_list<iface> *g_devices;

unsigned device_index(const char *name)
{
	for (const iface &i : *g_devices)
		if (strcmp(i.name, name) == 0)
			return i.index;
	return 0;
}

/* Between two samples one second apart, interfaces come and go: only the
 * bytes of a device present in both under the same name make a rate, so no
 * change of the set of interfaces reads as traffic (the main-AP check takes
 * more than 3 Mbit/s for a live link). */
TEST_F(ProcNetTest, SpeedCountsOnlyInterfacesInBothSamples)
{
	const uint64_t mib = 1 << 20; /* 8 Mbit/s over the second */
	const struct {
		const char *what;
		std::initializer_list<iface> before, after;
		double rate; /* rx, Mbit/s */
	} cases[] = {
	        {"traffic on one of two",
	         {{"wifi0", 5, 1000, 0}, {"wifi1", 6, 3000, 0}},
	         {{"wifi0", 5, 1000 + mib, 0}, {"wifi1", 6, 3000, 0}},
	         8.0},
	        {"interface added",
	         {{"wifi0", 5, 5000, 0}},
	         {{"wifi0", 5, 5000, 0}, {"wifi1", 6, 4000000000, 0}},
	         0.0},
	        {"interface removed",
	         {{"wifi0", 5, 5000, 0}, {"wifi1", 6, 4000000000, 0}},
	         {{"wifi0", 5, 5000, 0}},
	         0.0},
	        {"removed while the other moves traffic",
	         {{"wifi0", 5, 5000, 0}, {"wifi1", 6, 4000000000, 0}},
	         {{"wifi0", 5, 5000 + mib, 0}},
	         8.0},
	        {"re-created with counters at 0",
	         {{"wifi0", 5, 5000, 0}, {"wifi1", 6, 3000000000, 0}},
	         {{"wifi0", 5, 5000, 0}, {"wifi1", 9, 100, 0}},
	         0.0},
	        {"renamed to a new name",
	         {{"wifi1", 6, 3000000000, 0}},
	         {{"wifi7", 6, 3000000000, 0}},
	         0.0},
	        {"renamed to the name of a removed one",
	         {{"wifi0", 5, 1000, 0}, {"wifi1", 6, 900000000, 0}},
	         {{"wifi0", 6, 900000000, 0}},
	         0.0},
	        {"one counter wrap",
	         {{"wifi0", 5, 0xFFFFF000u, 0}, {"wifi1", 6, 3000, 0}},
	         {{"wifi0", 5, 0x1000u, 0}, {"wifi1", 6, 3000, 0}},
	         8192.0 / (1 << 17)},
	        {"a 64-bit counter across 2^32",
	         {{"wifi0", 5, 0xFFFFF000u, 0}},
	         {{"wifi0", 5, 0x100001000u, 0}},
	         8192.0 / (1 << 17)},
	};
	int n = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		/* one pattern per case: the rate table is per pattern */
		const std::string pattern = "wifi*" + std::to_string(n++);
		std::string p = write("dev", dev_table(c.before));
		g_devices = &c.before;
		EXPECT_EQ(sysinfo::netdev_speed_read(p.c_str(), pattern.c_str(), NETDEV_SPEED_MAX,
		                                     50.0, nullptr, device_index),
		          -1.0);
		write("dev", dev_table(c.after));
		g_devices = &c.after;
		EXPECT_DOUBLE_EQ(sysinfo::netdev_speed_read(p.c_str(), pattern.c_str(),
		                                            NETDEV_SPEED_MAX, 51.0, nullptr,
		                                            device_index),
		                 c.rate);
		/* the next sample, with nothing moved, reads 0 whatever came before */
		EXPECT_DOUBLE_EQ(sysinfo::netdev_speed_read(p.c_str(), pattern.c_str(),
		                                            NETDEV_SPEED_MAX, 52.0, nullptr,
		                                            device_index),
		                 0.0);
	}
}

// The result is in network byte order, the form in which the readers take and return addresses.
// EXPECT is used because ASSERT cannot stand in a function that returns a value.
uint32_t ip4(const char *text)
{
	in_addr a{};
	EXPECT_EQ(inet_pton(AF_INET, text, &a), 1);
	return a.s_addr;
}

constexpr std::string_view k_route_hdr =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST_F(ProcNetTest, FirstDefaultRouteWins)
{
	/* the kernel prints each address as the 32-bit number in network order
	 * read in the host's own order */
	auto k = [](const char *text) {
		char hex[9];
		snprintf(hex, sizeof(hex), "%08X", ip4(text));
		return std::string(hex);
	};
	const std::string any = k("0.0.0.0");
	auto row = [&](const char *ifname, const std::string &dest, const char *gw,
	               const char *flags, const char *metric, const char *mask) {
		return std::string(ifname) + "\t" + dest + "\t" + k(gw) + "\t" + flags +
		       "\t0\t0\t" + metric + "\t" + k(mask) + "\t0\t0\t0\n";
	};
	std::string rt =
	        write("route", std::string(k_route_hdr) +
	                               row("br-lan", k("10.0.2.0"), "0.0.0.0", "0001", "0",
	                                   "255.255.255.0") +
	                               row("eth0", any, "10.0.2.1", "0003", "0", "0.0.0.0") +
	                               row("eth0.1", "ZZ", "192.168.1.1", "0003", "0", "0.0.0.0") +
	                               row("eth0.1", any, "192.168.1.1", "0003", "0", "0.0.0.0") +
	                               row("br-wan", any, "192.0.2.1", "0003", "5", "0.0.0.0"));
	const struct {
		const char *ifname;
		const char *gw; /* null: 0 */
	} cases[] = {
	        {nullptr, "10.0.2.1"},   {"eth0", "10.0.2.1"}, {"eth0.1", "192.168.1.1"},
	        {"br-wan", "192.0.2.1"}, {"br-lan", nullptr},  {"wifi0", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.ifname ? c.ifname : "(any)");
		EXPECT_EQ(sysinfo::defgw_read(rt.c_str(), c.ifname), c.gw ? ip4(c.gw) : 0u);
	}
	EXPECT_EQ(sysinfo::defgw_read(write("route", std::string(k_route_hdr)).c_str(), nullptr),
	          0u);
	EXPECT_EQ(sysinfo::defgw_read(write("route", "").c_str(), nullptr), 0u);
	LogCapture log;
	EXPECT_EQ(sysinfo::defgw_read(path("absent").c_str(), nullptr), 0u);
	EXPECT_NE(log.finish().find("ERR: [util_get_defgw] Failed to open "), std::string::npos);
}

// Flag bit 0x2 marks a complete entry, so 0x6 counts as complete and 0x0 does not. The InfiniBand
// entry is complete, but its 20-byte address does not fit the 17 characters of a MAC address.
constexpr std::string_view k_arp =
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "192.0.2.1        0x1         0x2         02:00:00:00:00:01     *        eth0\n"
        "192.0.2.7        0x1         0x0         00:00:00:00:00:00     *        eth0\n"
        "192.0.2.8        0x1         0x0         02:00:00:00:00:08     *        br-lan\n"
        "192.0.2.9        0x1         0x6         02:00:00:00:00:08     *        br-lan\n"
        "192.0.2.10       0x20        0x2         "
        "80:00:00:48:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0f:3b:01 *  ib0\n"
        "192.0.2.11       0x1         0x2         02:00:00:00:00:0b     *        wifi0\n";

TEST_F(ProcNetTest, ArpFindsCompleteEntriesOnly)
{
	std::string arp = write("arp", k_arp);
	// The all-zero text is the answer for an address that is absent, incomplete or has no usable
	// hardware address, so the caller gets a string to print and not a null pointer.
	const struct {
		const char *ip;
		const char *mac;
	} cases[] = {
	        {"192.0.2.1", "02:00:00:00:00:01"},   {"192.0.2.7", "00:00:00:00:00:00"},
	        {"192.0.2.8", "00:00:00:00:00:00"},   {"192.0.2.9", "02:00:00:00:00:08"},
	        {"192.0.2.10", "00:00:00:00:00:00"},  {"192.0.2.11", "02:00:00:00:00:0b"},
	        {"192.0.2.100", "00:00:00:00:00:00"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.ip);
		EXPECT_STREQ(sysinfo::arp_read(arp.c_str(), ip4(c.ip)), c.mac);
	}
	/* address 0 opens nothing: a missing table is not even noticed */
	LogCapture log;
	EXPECT_STREQ(sysinfo::arp_read(path("absent").c_str(), 0), "00:00:00:00:00:00");
	EXPECT_EQ(log.finish(), "");
	LogCapture log2;
	EXPECT_STREQ(sysinfo::arp_read(path("absent").c_str(), ip4("192.0.2.1")),
	             "00:00:00:00:00:00");
	EXPECT_NE(log2.finish().find("ERR: [util_arp] Failed to open "), std::string::npos);
}

TEST_F(ProcNetTest, RarpMatchesTheKernelFormOfCompleteEntries)
{
	std::string arp = write("arp", k_arp);
	const struct {
		const char *mac;
		const char *ip; /* null: 0 */
	} cases[] = {
	        {"02:00:00:00:00:01", "192.0.2.1"},
	        {"02:00:00:00:00:08", "192.0.2.9"}, /* the incomplete 192.0.2.8 is passed over */
	        {"02:00:00:00:00:0B", nullptr},     /* upper case finds nothing */
	        {"02:00:00:00:00:0b", "192.0.2.11"},
	        {"00:00:00:00:00:00", nullptr},
	        {"80:00:00:48:fe:80:00", nullptr},
	        {"", nullptr},
	        {nullptr, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mac ? c.mac : "(null)");
		EXPECT_EQ(sysinfo::rarp_read(arp.c_str(), c.mac), c.ip ? ip4(c.ip) : 0u);
	}
	// The MAC address matches here, so the line is chosen and its IP text is then refused: the
	// result is 0, with a message.
	std::string bad = write("arp", std::string(k_arp.substr(0, k_arp.find('\n') + 1)) +
	                                       "300.0.2.1 0x1 0x2 02:00:00:00:00:01 * eth0\n");
	LogCapture log;
	EXPECT_EQ(sysinfo::rarp_read(bad.c_str(), "02:00:00:00:00:01"), 0u);
	EXPECT_NE(log.finish().find("ERR: Invalid IP address: 300.0.2.1\n"), std::string::npos);
	LogCapture log2;
	EXPECT_EQ(sysinfo::rarp_read(path("absent").c_str(), "02:00:00:00:00:01"), 0u);
	EXPECT_NE(log2.finish().find("ERR: [util_rarp] Failed to open "), std::string::npos);
}

TEST_F(ProcNetTest, ArpTablesWithBadLinesStayBounded)
{
	const std::string hdr(k_arp.substr(0, k_arp.find('\n') + 1));
	const std::string good = "192.0.2.1 0x1 0x2 02:00:00:00:00:01 * eth0\n";
	const struct {
		const char *what;
		std::string content;
	} cases[] = {
	        {"overlong", hdr + std::string(3000, 'a') + " 0x1 0x2 x * y\n" + good},
	        {"long ip token",
	         hdr + "192.0.2.1.192.0.2.1 0x1 0x2 02:00:00:00:00:02 * eth0\n" + good},
	        {"missing fields", hdr + "192.0.2.1 0x1\n" + good},
	        {"extra fields", hdr + "192.0.2.1 0x1 0x2 02:00:00:00:00:03 * eth0 more\n" + good},
	        {"bad flags", hdr + "192.0.2.1 0x1 0xZZ 02:00:00:00:00:04 * eth0\n" + good},
	        {"binary", hdr + std::string("\0\x01\xff 0x1 0x2\n", 12) + good},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string p = write("arp", c.content);
		EXPECT_STREQ(sysinfo::arp_read(p.c_str(), ip4("192.0.2.1")), "02:00:00:00:00:01");
		EXPECT_EQ(sysinfo::rarp_read(p.c_str(), "02:00:00:00:00:01"), ip4("192.0.2.1"));
	}
}

/* Tables longer than one read (4 KiB): the entry looked for starts at each
 * offset around the boundary, so that it is cut between two reads. */
TEST_F(ProcNetTest, EntriesAcrossReadBoundariesAreFound)
{
	const std::string hdr(k_arp.substr(0, k_arp.find('\n') + 1));
	// The head must stay shorter than the first offset tried below. It is 79 heading bytes and
	// 3938 of filler, 4017 in all, against 4096 - 43 = 4053; a longer head would make the unsigned
	// padding length wrap round to a huge number.
	std::string filler; /* complete entries of other addresses, just under 4 KiB */
	for (int i = 0; filler.size() < 3900; i++) {
		char line[80];
		snprintf(line, sizeof(line), "198.51.100.%d 0x1 0x2 02:00:00:00:01:%02x * eth0\n",
		         i, i);
		filler += line;
	}
	const std::string want = "192.0.2.1 0x1 0x2 02:00:00:00:00:01 * eth0\n";
	const std::string incomplete = "192.0.2.3 0x1 0x0 02:00:00:00:00:03 * eth0\n";
	const std::string head = hdr + filler;
	// At 4053 the entry's newline is byte 4095, the last of the first 4 KiB; at 4096 the entry
	// opens the second read, and at 4097 one byte precedes it. The offsets between cut it at each
	// of its inner positions.
	for (size_t at = 4096 - want.size(); at <= 4097; at++) {
		SCOPED_TRACE(at);
		/* a malformed line of the right length puts the entry at byte `at` */
		const std::string table = head + std::string(at - head.size() - 1, 'x') + "\n" +
		                          want + incomplete + filler;
		std::string p = write("arp", table);
		EXPECT_STREQ(sysinfo::arp_read(p.c_str(), ip4("192.0.2.1")), "02:00:00:00:00:01");
		EXPECT_EQ(sysinfo::rarp_read(p.c_str(), "02:00:00:00:00:01"), ip4("192.0.2.1"));
		// This line follows the wanted one directly and is incomplete, so its flags must be read
		// correctly after the cut as well.
		EXPECT_STREQ(sysinfo::arp_read(p.c_str(), ip4("192.0.2.3")), "00:00:00:00:00:00");
		EXPECT_EQ(sysinfo::rarp_read(p.c_str(), "02:00:00:00:00:03"), 0u);
		// The filler's MAC addresses end in 00 to 53 (hexadecimal), so ff is in no line and the
		// scan has to reach the end of the table.
		EXPECT_EQ(sysinfo::rarp_read(p.c_str(), "02:00:00:00:01:ff"), 0u);
		/* the last line of a long table, without its newline */
		p = write("arp", table + "192.0.2.5 0x1 0x2 02:00:00:00:00:05 * eth0");
		EXPECT_EQ(sysinfo::rarp_read(p.c_str(), "02:00:00:00:00:05"), ip4("192.0.2.5"));
	}

	/* every interface of a long /proc/net/dev counts, wherever a read cuts it */
	const std::string dev_hdr(k_dev.substr(0, k_dev.find('\n', k_dev.find('\n') + 1) + 1));
	const std::string dev_line = " wifi7: 1000 1 0 0 0 0 0 0 2000 2 0 0 0 0 0 0\n";
	// 100 lines of 46 bytes make 4600, more than one read. Making the padding line one byte longer
	// each time moves the boundary through all positions of a line. The lines share a name and are
	// summed, so a line lost or counted twice would change rx by 1000.
	for (size_t pad = 1; pad <= dev_line.size(); pad++) {
		SCOPED_TRACE(pad);
		std::string dev = dev_hdr + std::string(pad - 1, 'x') + "\n";
		for (int i = 0; i < 100; i++)
			dev += dev_line;
		std::string p = write("dev", dev);
		uint32_t rx = 0, tx = 0;
		ASSERT_EQ(sysinfo::netdev_bytes_read(p.c_str(), &rx, &tx, "wifi*"), 0);
		EXPECT_EQ(rx, 100000u);
		EXPECT_EQ(tx, 200000u);
	}
}

/* The exported readers keep their table open: what a kept descriptor reads is
 * the file's content now, and one that fails a read is replaced. */
TEST_F(ProcNetTest, KeptDescriptorReadsTheCurrentTable)
{
	const std::string hdr(k_arp.substr(0, k_arp.find('\n') + 1));
	std::string p = write("arp", hdr + "192.0.2.1 0x1 0x2 02:00:00:00:00:01 * eth0\n");
	sysinfo::proc_table keep;
	EXPECT_STREQ(sysinfo::arp_read(p.c_str(), ip4("192.0.2.1"), &keep), "02:00:00:00:00:01");
	// The number is remembered to show further down that the calls after the rewrite used the same
	// descriptor and did not open the file again.
	const int fd = keep.fd;
	ASSERT_GE(fd, 0);
	// Close-on-exec matters for a descriptor that stays open between calls: programs started in
	// the meantime must not inherit it.
	EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

	/* rewritten in place, shorter: nothing of the old content is seen */
	write("arp", hdr + "192.0.2.2 0x1 0x0 02:00:00:00:00:02 * eth0\n");
	EXPECT_STREQ(sysinfo::arp_read(p.c_str(), ip4("192.0.2.1"), &keep), "00:00:00:00:00:00");
	// The new entry is visible but incomplete, so the answer is still all zeros; the next write
	// completes it.
	EXPECT_STREQ(sysinfo::arp_read(p.c_str(), ip4("192.0.2.2"), &keep), "00:00:00:00:00:00");
	write("arp", hdr + "192.0.2.2 0x1 0x2 02:00:00:00:00:02 * eth0\n");
	EXPECT_EQ(sysinfo::rarp_read(p.c_str(), "02:00:00:00:00:02", &keep), ip4("192.0.2.2"));
	EXPECT_EQ(keep.fd, fd);

	/* a descriptor that cannot be read (write-only here) is reopened */
	close(keep.fd);
	// open returns the lowest free number, so the new descriptor takes the place of the one just
	// closed. To the reader it is the kept number, but read on it fails with EBADF.
	keep.fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
	ASSERT_EQ(keep.fd, fd);
	EXPECT_EQ(sysinfo::rarp_read(p.c_str(), "02:00:00:00:00:02", &keep), ip4("192.0.2.2"));
	EXPECT_GE(keep.fd, 0);
	// The access mode is checked and not the number, since a reopened file may get the same number
	// again.
	EXPECT_EQ(fcntl(keep.fd, F_GETFL) & O_ACCMODE, O_RDONLY);

	/* and when the table cannot be opened again: the usual message, no descriptor */
	close(keep.fd);
	keep.fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
	// The write-only descriptor stays open after the name is gone, so the read fails first and the
	// attempt to open the path again fails after it.
	std::filesystem::remove(p);
	LogCapture log;
	EXPECT_EQ(sysinfo::rarp_read(p.c_str(), "02:00:00:00:00:02", &keep), 0u);
	EXPECT_NE(log.finish().find("ERR: [util_rarp] Failed to open "), std::string::npos);
	// -1 marks the table as not open, so a later call does not use a number that may by then
	// belong to another file.
	EXPECT_EQ(keep.fd, -1);
}

} // namespace
