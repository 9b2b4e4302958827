#include "sysinfo/proc_net.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

extern "C" {
#include <libubox/kvlist.h>
}

#include "core/log.h"
#include "sysinfo/status_file.h"

namespace
{

constexpr const char *k_dev_path = "/proc/net/dev";
constexpr const char *k_route_path = "/proc/net/route";
constexpr const char *k_arp_path = "/proc/net/arp";
constexpr const char *k_zero_mac = "00:00:00:00:00:00";

constexpr size_t k_ifname_max = 15;   /* IFNAMSIZ - 1 */
constexpr size_t k_name_cmp_max = 10; /* interface names count on this many characters */

/* A table file: opened for one read, or kept open across reads when a
 * keeper is given (for the files under /proc/net, whose content is made anew
 * by every read from offset 0). A kept descriptor that fails a read is
 * reopened once. */
class table_file
{
      public:
	table_file(const char *path, const char *tag, sysinfo::proc_table *keep) noexcept
	    : path_(path), tag_(tag), keep_(keep)
	{
		fd_ = keep_ && keep_->fd >= 0 ? keep_->fd : open_fd();
	}
	~table_file()
	{
		if (fd_ >= 0 && !keep_)
			close(fd_);
	}
	table_file(const table_file &) = delete;
	table_file &operator=(const table_file &) = delete;

	bool ok() const noexcept
	{
		return fd_ >= 0;
	}

	/* bytes read at off; 0 at the end, -1 on an error */
	ssize_t read_at(char *buf, size_t len, off_t off) noexcept
	{
		ssize_t got = pread_retry(buf, len, off);
		if (got < 0 && keep_ && off == 0) {
			close(fd_);
			keep_->fd = -1;
			fd_ = open_fd();
			got = fd_ >= 0 ? pread_retry(buf, len, off) : -1;
		}
		return got;
	}

      private:
	int open_fd() noexcept
	{
		int fd = status_file_open(path_);
		if (fd < 0) {
			int err = errno;
			LV_ERR_T(tag_, "Failed to open %s: %s", path_, strerror(err));
		}
		if (keep_)
			keep_->fd = fd;
		return fd;
	}

	ssize_t pread_retry(char *buf, size_t len, off_t off) noexcept
	{
		ssize_t got;
		do
			got = pread(fd_, buf, len, off);
		while (got < 0 && errno == EINTR);
		return got;
	}

	const char *path_;
	const char *tag_;
	sysinfo::proc_table *keep_;
	int fd_;
};

/* Reads a table line by line through a fixed chunk buffer, straight from the
 * descriptor (no stdio stream, no allocation). A line longer than k_line_max
 * is consumed whole and reported as too long, so that its tail is never taken
 * for the next line. Bytes are taken as they come, NULs included. A read
 * error ends the table as its end does. */
class line_reader
{
      public:
	explicit line_reader(table_file &file) noexcept : file_(file) {}

	/* false at the end of the file */
	bool next(std::string_view &line, bool &too_long) noexcept
	{
		size_t n = 0;
		bool any = false;
		too_long = false;
		for (;;) {
			if (pos_ == len_ && !fill())
				break;
			any = true;
			const char *start = chunk_ + pos_;
			size_t avail = len_ - pos_;
			const auto *nl = static_cast<const char *>(memchr(start, '\n', avail));
			size_t take = nl ? static_cast<size_t>(nl - start) : avail;
			pos_ += take + (nl ? 1 : 0);
			if (nl && n == 0 && take <= k_line_max) {
				line = std::string_view(start, take); /* whole line in the chunk */
				return true;
			}
			size_t room = k_line_max - n;
			if (take > room) {
				too_long = true;
				take = room;
			}
			memcpy(line_ + n, start, take);
			n += take;
			if (nl)
				break;
		}
		if (!any)
			return false;
		line = std::string_view(line_, n);
		return true;
	}

	void skip() noexcept
	{
		std::string_view line;
		bool too_long;
		(void)next(line, too_long);
	}

      private:
	static constexpr size_t k_line_max = 512;

	bool fill() noexcept
	{
		pos_ = 0;
		len_ = 0;
		if (done_)
			return false;
		ssize_t got = file_.read_at(chunk_, sizeof(chunk_), off_);
		if (got <= 0) {
			done_ = true;
			return false;
		}
		len_ = static_cast<size_t>(got);
		off_ += got;
		return true;
	}

	table_file &file_;
	off_t off_ = 0;
	size_t pos_ = 0;
	size_t len_ = 0;
	bool done_ = false;
	/* a seq file hands out at most a page per read */
	char chunk_[4096];
	char line_[k_line_max];
};

/* Splits on blanks into at most N tokens; returns the number found, N + 1
 * when there are more. */
template <size_t N>
size_t split(std::string_view s, std::array<std::string_view, N> &out) noexcept
{
	size_t n = 0;
	size_t i = 0;
	while (true) {
		while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r'))
			i++;
		if (i >= s.size())
			return n;
		size_t j = i;
		while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\r')
			j++;
		if (n == N)
			return N + 1;
		out[n++] = std::string_view(s.data() + i, j - i);
		i = j;
	}
}

template <typename T>
bool parse_num(std::string_view s, T &v, int base) noexcept
{
	if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
		s.remove_prefix(2);
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
	return ec == std::errc() && end == s.data() + s.size();
}

/* Copies a token into a NUL-terminated buffer; false when it does not fit. */
template <size_t N>
bool copy_token(std::string_view tok, char (&buf)[N]) noexcept
{
	if (tok.size() >= N)
		return false;
	memcpy(buf, tok.data(), tok.size());
	buf[tok.size()] = '\0';
	return true;
}

/* A cheap first test before a line is parsed: matching lines contain the
 * text searched for. */
bool contains(std::string_view line, std::string_view text) noexcept
{
	return memmem(line.data(), line.size(), text.data(), text.size()) != nullptr;
}

struct netdev_pattern {
	const char *text;
	size_t cmp_len;
	bool wildcard;
	bool no_dot;

	explicit netdev_pattern(const char *p) noexcept : text(p)
	{
		const char *star = strchr(p, '*');
		wildcard = star != nullptr;
		no_dot = wildcard && star[1] == '~';
		cmp_len = std::min(wildcard ? static_cast<size_t>(star - p) : strlen(p) + 1,
		                   k_name_cmp_max);
	}

	bool matches(const char *name) const noexcept
	{
		if (strncmp(name, text, cmp_len) != 0)
			return false;
		return !no_dot || !strchr(name, '.');
	}
};

/* "  name: 16 counters": the name and the 1st and 9th counters, modulo 2^32,
 * of a line whose name matches; the counters are parsed only then. */
template <size_t N>
bool parse_dev_line(std::string_view line, const netdev_pattern &pat, char (&name_buf)[N],
                    uint32_t &rx, uint32_t &tx) noexcept
{
	const void *colon_p = memchr(line.data(), ':', line.size());
	if (!colon_p)
		return false;
	const size_t colon = static_cast<size_t>(static_cast<const char *>(colon_p) - line.data());
	std::array<std::string_view, 1> name;
	/* built by hand: substr may throw, and the daemon has no C++ runtime */
	const std::string_view before(line.data(), colon);
	if (split(before, name) != 1 || !copy_token(name[0], name_buf) || !pat.matches(name_buf))
		return false;
	std::array<std::string_view, 16> cnt;
	const std::string_view after(line.data() + colon + 1, line.size() - colon - 1);
	if (split(after, cnt) != 16)
		return false;
	uint64_t r = 0, t = 0, skip = 0;
	for (size_t i = 0; i < cnt.size(); i++)
		if (!parse_num(cnt[i], i == 0 ? r : i == 8 ? t : skip, 10))
			return false;
	rx = static_cast<uint32_t>(r);
	tx = static_cast<uint32_t>(t);
	return true;
}

/* Calls on_match(name, rx, tx) for every interface of the dev table that
 * matches pattern (only the first one for an exact name), until it returns
 * false. 0, or -1 when the table cannot be opened. */
template <typename F>
int netdev_scan(const char *path, const char *pattern, sysinfo::proc_table *keep,
                F &&on_match) noexcept
{
	table_file file(path, "util_get_netdev_bytes", keep);
	if (!file.ok())
		return -1;
	line_reader lr(file);
	lr.skip();
	lr.skip();

	netdev_pattern pat(pattern);
	std::string_view line;
	bool too_long;
	while (lr.next(line, too_long)) {
		char name[k_ifname_max + 1];
		uint32_t r, t;
		if (too_long || !parse_dev_line(line, pat, name, r, t))
			continue;
		if (!on_match(name, r, t) || !pat.wildcard)
			break;
	}
	return 0;
}

/* Last sample of a pattern in the rate table: its time and the counters of
 * every interface it matched, each with the identity of the device behind the
 * name (its interface index; 0 when not known). A rate is taken per interface
 * and only from interfaces in both samples under the same identity: one that
 * appears, disappears, or is re-created or renamed in between adds nothing
 * until its next sample, while one counter wrap per interface stays harmless.
 * The table's value area is only 4-byte aligned, so samples are copied in and
 * out. */
struct rate_iface {
	char name[k_ifname_max + 1];
	uint32_t ifindex;
	uint32_t rx;
	uint32_t tx;
};
static_assert(sizeof(rate_iface) == 28);

/* a router has a handful of Wi-Fi interfaces; more matches than this are left
 * out of the rate */
constexpr size_t k_rate_ifaces_max = 32;

struct rate_sample {
	double time;
	uint32_t count;
	uint32_t unused;
	rate_iface ifaces[k_rate_ifaces_max];

	/* bytes of a sample with count interfaces: what the table stores */
	size_t stored_len() const noexcept
	{
		return offsetof(rate_sample, ifaces) + count * sizeof(rate_iface);
	}
	const rate_iface *find(const char *name) const noexcept
	{
		for (uint32_t i = 0; i < count; i++)
			if (strcmp(ifaces[i].name, name) == 0)
				return &ifaces[i];
		return nullptr;
	}
};

int sample_len(struct kvlist *, const void *data) noexcept
{
	uint32_t count;
	memcpy(&count, static_cast<const char *>(data) + offsetof(rate_sample, count),
	       sizeof(count));
	return static_cast<int>(offsetof(rate_sample, ifaces) + count * sizeof(rate_iface));
}

struct kvlist *rate_table() noexcept
{
	static struct kvlist table;
	static bool ready = false;
	if (!ready) {
		kvlist_init(&table, sample_len);
		ready = true;
	}
	return &table;
}

double monotonic_now() noexcept
{
	struct timespec ts = {};
	if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
		return 0;
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double select_rate(double rx, double tx, int selector) noexcept
{
	switch (selector) {
	case NETDEV_SPEED_RX:
		return rx;
	case NETDEV_SPEED_TX:
		return tx;
	case NETDEV_SPEED_MIN:
		return std::min(rx, tx);
	case NETDEV_SPEED_SUM:
		return rx + tx;
	default:
		return std::max(rx, tx);
	}
}

/* One line of /proc/net/arp: address, hardware type, flags, hardware address,
 * mask, device. Fills the caller's text buffers. */
template <size_t IP, size_t MAC>
bool parse_arp_line(std::string_view line, char (&ip)[IP], char (&mac)[MAC],
                    unsigned &flags) noexcept
{
	std::array<std::string_view, 6> tok;
	unsigned hwtype = 0;
	return split(line, tok) == 6 && copy_token(tok[0], ip) && parse_num(tok[1], hwtype, 16) &&
	       parse_num(tok[2], flags, 16) && copy_token(tok[3], mac);
}

/* The readers' result buffers: util_arp and util_rarp each have their own. */
char g_arp_mac[18];
char g_arp_ip[16];
char g_rarp_mac[18];
char g_rarp_ip[16];

} // namespace

namespace sysinfo
{

int netdev_bytes_read(const char *path, uint32_t *rx, uint32_t *tx, const char *pattern,
                      proc_table *keep) noexcept
{
	if (!rx || !tx || !pattern)
		return -1;
	*rx = 0;
	*tx = 0;
	return netdev_scan(path, pattern, keep, [&](const char *, uint32_t r, uint32_t t) {
		*rx += r;
		*tx += t;
		return true;
	});
}

double netdev_speed_read(const char *path, const char *pattern, int selector, double now,
                         proc_table *keep, unsigned (*ifindex)(const char *)) noexcept
{
	if (!pattern)
		return -1.0;
	rate_sample cur{};
	cur.time = now;
	const int rc =
	        netdev_scan(path, pattern, keep, [&](const char *name, uint32_t r, uint32_t t) {
		        rate_iface &i = cur.ifaces[cur.count];
		        i.ifindex = ifindex ? ifindex(name) : 0;
		        /* gone since the table was read: not in this sample */
		        if (ifindex && i.ifindex == 0)
			        return true;
		        snprintf(i.name, sizeof(i.name), "%s", name);
		        i.rx = r;
		        i.tx = t;
		        return ++cur.count < k_rate_ifaces_max;
	        });
	if (rc != 0)
		return -1.0;
	void *slot = kvlist_get(rate_table(), pattern);
	if (!slot) {
		(void)kvlist_set(rate_table(), pattern, &cur);
		return -1.0;
	}
	rate_sample last{};
	memcpy(&last, slot, static_cast<size_t>(sample_len(nullptr, slot)));
	double dt = now - last.time;
	/* no time passed (or the clock failed): keep the baseline, no rate yet */
	if (!(dt > 0))
		return -1.0;
	/* unsigned 32-bit differences: one wrap of a counter is harmless */
	uint64_t rx_bytes = 0, tx_bytes = 0;
	for (uint32_t n = 0; n < cur.count; n++) {
		const rate_iface &i = cur.ifaces[n];
		const rate_iface *before = last.find(i.name);
		if (!before || before->ifindex != i.ifindex)
			continue;
		rx_bytes += static_cast<uint32_t>(i.rx - before->rx);
		tx_bytes += static_cast<uint32_t>(i.tx - before->tx);
	}
	(void)kvlist_set(rate_table(), pattern, &cur);
	constexpr double k_mbit = 1.0 / (1 << 17); /* bytes/s to Mbit/s, 2^20 bits */
	const double rx_rate = static_cast<double>(rx_bytes) / dt * k_mbit;
	const double tx_rate = static_cast<double>(tx_bytes) / dt * k_mbit;
	return select_rate(rx_rate, tx_rate, selector);
}

uint32_t defgw_read(const char *path, const char *ifname, proc_table *keep) noexcept
{
	table_file file(path, "util_get_defgw", keep);
	if (!file.ok())
		return 0;
	line_reader lr(file);
	lr.skip();
	std::string_view line;
	bool too_long;
	while (lr.next(line, too_long)) {
		std::array<std::string_view, 11> tok;
		char name[k_ifname_max + 1];
		uint32_t dest = 0, gw = 0;
		if (too_long || split(line, tok) != 11 || !copy_token(tok[0], name) ||
		    !parse_num(tok[1], dest, 16) || !parse_num(tok[2], gw, 16))
			continue;
		if (ifname && strncmp(name, ifname, 16) != 0)
			continue;
		if (dest != 0)
			continue;
		return gw;
	}
	return 0;
}

const char *arp_read(const char *path, uint32_t ip, proc_table *keep) noexcept
{
	if (ip == 0)
		return k_zero_mac;
	table_file file(path, "util_arp", keep);
	if (!file.ok())
		return k_zero_mac;
	char want[16];
	if (!inet_ntop(AF_INET, &ip, want, sizeof(want))) {
		LV_ERR("Invalid IP: %08x", ip);
		return k_zero_mac;
	}
	line_reader lr(file);
	lr.skip();
	std::string_view line;
	bool too_long;
	while (lr.next(line, too_long)) {
		unsigned flags = 0;
		/* a line without the address text cannot match: skip the parse */
		if (!too_long && contains(line, want) &&
		    parse_arp_line(line, g_arp_ip, g_arp_mac, flags) &&
		    strncmp(g_arp_ip, want, sizeof(g_arp_ip)) == 0) {
			LV_DBG("util_arp", "%s -> %s, %x", g_arp_ip, g_arp_mac, flags);
			return flags == 0 ? k_zero_mac : g_arp_mac;
		}
		memset(g_arp_ip, 0, sizeof(g_arp_ip));
		memset(g_arp_mac, 0, sizeof(g_arp_mac));
	}
	return k_zero_mac;
}

uint32_t rarp_read(const char *path, const char *mac, proc_table *keep) noexcept
{
	if (!mac)
		return 0;
	table_file file(path, "util_rarp", keep);
	if (!file.ok())
		return 0;
	/* what a matching line must contain: the compared part of mac */
	const std::string_view key(mac, strnlen(mac, 17));
	line_reader lr(file);
	lr.skip();
	std::string_view line;
	bool too_long;
	while (lr.next(line, too_long)) {
		unsigned flags = 0;
		if (too_long || !contains(line, key) ||
		    !parse_arp_line(line, g_rarp_ip, g_rarp_mac, flags) || flags == 0 ||
		    strncmp(g_rarp_mac, mac, 17) != 0)
			continue;
		LV_DBG("util_rarp", "%s -> %s", g_rarp_mac, g_rarp_ip);
		struct in_addr addr = {};
		if (inet_pton(AF_INET, g_rarp_ip, &addr) != 1) {
			LV_ERR("Invalid IP address: %s", g_rarp_ip);
			return 0;
		}
		return addr.s_addr;
	}
	return 0;
}

} // namespace sysinfo

namespace
{
/* The daemon reads these every second: their descriptors stay open. */
sysinfo::proc_table g_dev_table;
sysinfo::proc_table g_route_table;
sysinfo::proc_table g_arp_table;
} // namespace

LV_EXPORT int util_get_netdev_bytes(uint32_t *rx, uint32_t *tx, const char *pattern)
{
	return sysinfo::netdev_bytes_read(k_dev_path, rx, tx, pattern, &g_dev_table);
}

LV_EXPORT double util_get_netdev_speed(const char *pattern, int selector)
{
	/* the index tells a device re-created or renamed under a name from the
	 * one sampled before */
	return sysinfo::netdev_speed_read(k_dev_path, pattern, selector, monotonic_now(),
	                                  &g_dev_table, if_nametoindex);
}

LV_EXPORT uint32_t util_get_defgw(const char *ifname)
{
	return sysinfo::defgw_read(k_route_path, ifname, &g_route_table);
}

LV_EXPORT const char *util_arp(uint32_t ip)
{
	return sysinfo::arp_read(k_arp_path, ip, &g_arp_table);
}

LV_EXPORT uint32_t util_rarp(const char *mac)
{
	return sysinfo::rarp_read(k_arp_path, mac, &g_arp_table);
}
