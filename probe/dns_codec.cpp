#include "probe/dns_codec.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>

namespace
{

using bytes = std::span<const uint8_t>;
using name_text = std::array<char, DNS_NAME_BUF>;

constexpr size_t k_header_len = 12;
constexpr uint16_t k_flags_rd = 0x0100;
constexpr uint16_t k_flags_qr = 0x8000;
constexpr uint16_t k_rcode_mask = 0x000F;
constexpr uint16_t k_type_a = 1, k_type_ns = 2, k_type_cname = 5, k_type_aaaa = 28;
constexpr uint16_t k_class_in = 1;
constexpr size_t k_label_max = 63;
/* Pointer targets strictly decrease, so a chain ends anyway; the limit only
 * keeps the work per name small. */
constexpr int k_max_hops = 128;
/* Datagrams looked at per call while waiting for the one that matches. */
constexpr int k_max_datagrams = 64;
/* 12 header bytes, the name as labels (at most 257 bytes) and type, class */
constexpr size_t k_query_max = k_header_len + DNS_NAME_MAX + 2 + 4;

/* Reads big-endian fields from untrusted bytes. After the first overrun every
 * read yields zeros and ok() stays false. */
class span_reader
{
      public:
	span_reader(bytes msg, size_t pos) : msg_(msg), pos_(pos), ok_(pos <= msg.size()) {}

	uint8_t u8()
	{
		if (!need(1))
			return 0;
		return msg_[pos_++];
	}
	uint16_t u16()
	{
		if (!need(2))
			return 0;
		auto v = static_cast<uint16_t>(msg_[pos_] << 8 | msg_[pos_ + 1]);
		pos_ += 2;
		return v;
	}
	uint32_t u32()
	{
		uint32_t hi = u16();
		return hi << 16 | u16();
	}
	bytes take(size_t n)
	{
		if (!need(n))
			return {};
		bytes s = msg_.subspan(pos_, n);
		pos_ += n;
		return s;
	}
	bool ok() const
	{
		return ok_;
	}
	size_t pos() const
	{
		return pos_;
	}
	bool at_end() const
	{
		return pos_ >= msg_.size();
	}

      private:
	bool need(size_t n)
	{
		if (ok_ && n > msg_.size() - pos_)
			ok_ = false;
		return ok_;
	}

	bytes msg_;
	size_t pos_;
	bool ok_;
};

int fail_errno(int err)
{
	errno = err;
	return -err;
}

/* Name decompression: only pointers back before the previous jump (the first
 * one before the name's start), so no loop is possible. Labels go after the
 * len characters out holds already; with first false even the first one gets
 * a '.' (the name continues another). */
std::optional<size_t> read_name(bytes msg, size_t start, char *out, size_t len = 0,
                                bool first = true)
{
	size_t pos = start, limit = start;
	std::optional<size_t> occupied;
	int hops = 0;

	for (;;) {
		if (pos >= msg.size())
			return std::nullopt;
		const uint8_t b = msg[pos];
		if (b == 0) {
			if (!occupied)
				occupied = pos + 1 - start;
			break;
		}
		if (b & 0xC0) {
			if (msg.size() - pos < 2)
				return std::nullopt;
			const size_t target = static_cast<size_t>(b & 0x3F) << 8 | msg[pos + 1];
			if (!occupied)
				occupied = pos + 2 - start;
			if (target >= limit || ++hops > k_max_hops)
				return std::nullopt;
			limit = pos = target;
			continue;
		}
		if (b > msg.size() - pos - 1)
			return std::nullopt;
		const size_t dot = len || !first ? 1 : 0;
		if (dot + b > DNS_NAME_MAX - len)
			return std::nullopt;
		if (dot)
			out[len++] = '.';
		memcpy(out + len, msg.data() + pos + 1, b);
		len += b;
		pos += 1 + static_cast<size_t>(b);
		first = true;
	}
	out[len] = '\0';
	return occupied;
}

char *dup_text(const char *s)
{
	size_t n = strlen(s) + 1;
	auto *p = static_cast<char *>(malloc(n));
	if (p)
		memcpy(p, s, n);
	return p;
}

void free_list(dns_answer *list)
{
	while (list) {
		dns_answer *next = list->rr_next;
		free(list->rr_name);
		free(list->rr_a);
		free(list->rr_aaaa);
		free(list->rr_cname);
		free(list->rr_ns);
		delete list;
		list = next;
	}
}

enum class parse_status { ok, bad, nomem };

/* "%u.%u.%u.%u" without the cost of printf: answers are mostly A records */
void ipv4_text(bytes addr, char *text)
{
	char *p = text;
	for (size_t i = 0; i < 4; i++) {
		unsigned v = addr[i];
		if (v >= 100)
			*p++ = static_cast<char>('0' + v / 100);
		if (v >= 10)
			*p++ = static_cast<char>('0' + v / 10 % 10);
		*p++ = static_cast<char>('0' + v % 10);
		*p++ = i < 3 ? '.' : '\0';
	}
}

/* The text of a record's data, or nothing for a type we do not keep (or an
 * address shorter than its type's). A name in the data must lie inside it. */
parse_status record_text(bytes msg, uint16_t type, size_t data_pos, bytes data, char *text,
                         bool &known)
{
	known = true;
	switch (type) {
	case k_type_a:
		if (data.size() < 4) /* the rest would come from the next record */
			break;
		ipv4_text(data, text);
		return parse_status::ok;
	case k_type_ns:
	case k_type_cname: {
		auto n = read_name(msg, data_pos, text);
		if (!n || *n > data.size())
			return parse_status::bad;
		return parse_status::ok;
	}
	case k_type_aaaa:
		if (data.size() < 16 ||
		    !inet_ntop(AF_INET6, data.data(), text, static_cast<socklen_t>(DNS_NAME_BUF)))
			break;
		return parse_status::ok;
	default:
		break;
	}
	known = false;
	return parse_status::ok;
}

dns_answer *new_record(uint16_t type, uint32_t ttl, const char *owner, const char *text)
{
	auto *rec = new (std::nothrow) dns_answer{};
	if (!rec)
		return nullptr;
	rec->rr_ttl = ttl;
	rec->rr_name = dup_text(owner);
	char *copy = dup_text(text);
	switch (type) {
	case k_type_a:
		rec->rr_a = copy;
		break;
	case k_type_ns:
		rec->rr_ns = copy;
		break;
	case k_type_cname:
		rec->rr_cname = copy;
		break;
	default:
		rec->rr_aaaa = copy;
		break;
	}
	return rec;
}

/* One record at pos: its owner, type, TTL and data text; pos moves past it.
 * false when it breaks the bounds. */
struct record {
	name_text owner;
	name_text text;
	uint16_t type;
	uint32_t ttl;
	bool known;
};

bool parse_record(bytes msg, size_t &pos, record &rec)
{
	auto n = read_name(msg, pos, rec.owner.data());
	if (!n)
		return false;
	span_reader r(msg, pos + *n);
	rec.type = r.u16();
	r.u16(); /* class is not examined */
	rec.ttl = r.u32();
	const size_t data_pos = r.pos() + 2;
	const bytes data = r.take(r.u16());
	if (!r.ok() || record_text(msg, rec.type, data_pos, data, rec.text.data(), rec.known) !=
	                       parse_status::ok)
		return false;
	pos = r.pos();
	return true;
}

/* count records from pos; pos moves past them. On bad the records parsed so
 * far are freed; on nomem (first record) there were none. */
parse_status parse_section(bytes msg, size_t &pos, int count, dns_answer *&head)
{
	head = nullptr;
	dns_answer **tail = &head;
	for (int i = 0; i < count; i++) {
		record rec;
		if (!parse_record(msg, pos, rec)) {
			free_list(head);
			head = nullptr;
			return parse_status::bad;
		}
		if (!rec.known)
			continue;
		dns_answer *a = new_record(rec.type, rec.ttl, rec.owner.data(), rec.text.data());
		if (!a) {
			if (!head)
				return parse_status::nomem;
			continue; /* a later record is dropped alone */
		}
		*tail = a;
		tail = &a->rr_next;
	}
	return parse_status::ok;
}

int rcode_errno(unsigned rcode)
{
	static constexpr std::array<int, 11> k_map = {
	        0, ENOEXEC, EBUSY, ENXIO, EIO, EACCES, ENOENT, ENXIO, ECHILD, EACCES, ENFILE,
	};
	return rcode < k_map.size() ? k_map[rcode] : EIO;
}

struct header {
	uint16_t id, flags, qdcount, ancount, nscount, arcount;
};

header read_header(span_reader &r)
{
	header h{};
	h.id = r.u16();
	h.flags = r.u16();
	h.qdcount = r.u16();
	h.ancount = r.u16();
	h.nscount = r.u16();
	h.arcount = r.u16();
	return h;
}

/* Parses one whole message; null with errno as documented. */
dns_answer *parse_message(bytes msg, bool all_sections)
{
	span_reader r(msg, 0);
	const header h = read_header(r);
	if (!r.ok()) {
		errno = EBADMSG;
		return nullptr;
	}
	if (const unsigned rcode = h.flags & k_rcode_mask; rcode != 0) {
		errno = rcode_errno(rcode);
		return nullptr;
	}
	size_t pos = r.pos();
	for (int i = 0; i < h.qdcount && pos < msg.size(); i++) {
		name_text qname;
		auto n = read_name(msg, pos, qname.data());
		span_reader q(msg, pos + n.value_or(0));
		q.take(4);
		if (!n || !q.ok()) {
			errno = EBADMSG;
			return nullptr;
		}
		pos = q.pos();
	}

	const int counts[] = {h.ancount, all_sections ? h.nscount : 0,
	                      all_sections ? h.arcount : 0};
	dns_answer *list = nullptr;
	dns_answer **tail = &list;
	for (int count : counts) {
		dns_answer *section = nullptr;
		const parse_status st = parse_section(msg, pos, count, section);
		if (st == parse_status::bad) {
			free_list(list);
			errno = EBADMSG;
			return nullptr;
		}
		if (st == parse_status::nomem) {
			if (!list)
				errno = ENOMEM;
			break;
		}
		*tail = section;
		while (*tail)
			tail = &(*tail)->rr_next;
	}
	return list;
}

bool is_ipv4_sender(const sockaddr_storage &src, socklen_t len, const sockaddr_in &want)
{
	if (len < sizeof(sockaddr_in) || src.ss_family != AF_INET)
		return false;
	sockaddr_in in;
	memcpy(&in, &src, sizeof(in));
	return in.sin_addr.s_addr == want.sin_addr.s_addr && in.sin_port == htons(DNS_PORT);
}

/* A response from the server asked, to the query with this ID and question. */
bool answers_query(bytes msg, const sockaddr_storage &src, socklen_t srclen,
                   const dns_expect &expect)
{
	if (!is_ipv4_sender(src, srclen, expect.server))
		return false;
	span_reader r(msg, 0);
	const header h = read_header(r);
	if (!r.ok() || h.id != expect.id || !(h.flags & k_flags_qr))
		return false;
	/* some servers send FORMERR or REFUSED without the question: from the
	 * server asked, with our ID, that is its answer (an error) */
	if (h.qdcount == 0 && (h.flags & k_rcode_mask) != 0)
		return true;
	if (h.qdcount != 1)
		return false;
	name_text qname;
	auto n = read_name(msg, r.pos(), qname.data());
	if (!n || !expect.name)
		return false;
	span_reader q(msg, r.pos() + *n);
	const uint16_t qtype = q.u16(), qclass = q.u16();
	return q.ok() && qtype == k_type_a && qclass == k_class_in &&
	       strcasecmp(qname.data(), expect.name) == 0;
}

uint16_t random_id()
{
	uint16_t id = 0;
	int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
	if (fd >= 0) {
		ssize_t n = read(fd, &id, sizeof(id));
		close(fd);
		if (n == static_cast<ssize_t>(sizeof(id)))
			return id;
	}
	return static_cast<uint16_t>(rand() & 0xFFFF);
}

/* The query message into out; its length, or 0 for a name that cannot be
 * written as labels. */
size_t build_query(std::span<uint8_t, k_query_max> out, const char *name, uint16_t id)
{
	const size_t name_len = strlen(name);
	if (name_len == 0 || name_len > DNS_NAME_MAX)
		return 0;
	const uint16_t head[6] = {id, k_flags_rd, 1, 0, 0, 0};
	size_t pos = 0;
	for (uint16_t v : head) {
		out[pos++] = static_cast<uint8_t>(v >> 8);
		out[pos++] = static_cast<uint8_t>(v);
	}
	const char *label = name;
	for (;;) {
		const char *dot = strchr(label, '.');
		const size_t n = dot ? static_cast<size_t>(dot - label) : strlen(label);
		if (n == 0 || n > k_label_max)
			return 0;
		out[pos++] = static_cast<uint8_t>(n);
		memcpy(&out[pos], label, n);
		pos += n;
		if (!dot)
			break;
		label = dot + 1;
	}
	out[pos++] = 0;
	for (uint16_t v : {k_type_a, k_class_in}) {
		out[pos++] = static_cast<uint8_t>(v >> 8);
		out[pos++] = static_cast<uint8_t>(v);
	}
	return pos;
}

bool is_space(char c)
{
	return c == ' ' || (c >= 9 && c <= 13);
}

/* Leading and trailing white space dropped, inner runs folded into one space. */
void fold_spaces(char *line)
{
	size_t w = 0;
	bool gap = false;
	for (size_t r = 0; line[r]; r++) {
		if (is_space(line[r])) {
			gap = w > 0;
			continue;
		}
		if (gap)
			line[w++] = ' ';
		gap = false;
		line[w++] = line[r];
	}
	line[w] = '\0';
}

/* 0 when out was filled from addr, EIO when it does not convert. */
int fill_server(sockaddr *out, const char *addr, bool v6)
{
	if (v6) {
		sockaddr_in6 a{};
		a.sin6_family = AF_INET6;
		a.sin6_port = htons(DNS_PORT);
		if (inet_pton(AF_INET6, addr, &a.sin6_addr) != 1)
			return EIO;
		memcpy(out, &a, sizeof(a));
		return 0;
	}
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(DNS_PORT);
	if (inet_pton(AF_INET, addr, &a.sin_addr) != 1)
		return EIO;
	memcpy(out, &a, sizeof(a));
	return 0;
}

} // namespace

LV_EXPORT int dns_read_name(const uint8_t *message, size_t length, size_t position, char *output,
                            bool first)
{
	const size_t held = output && !first ? strnlen(output, DNS_NAME_BUF) : 0;
	if (!message || !output || held == DNS_NAME_BUF) {
		errno = EINVAL;
		return -1;
	}
	auto n = read_name(bytes(message, length), position, output, held, first);
	if (!n) {
		output[held] = '\0';
		errno = EBADMSG;
		return -1;
	}
	return static_cast<int>(*n);
}

LV_EXPORT int dns_parse_records(const uint8_t *message, size_t length, size_t position, int count,
                                dns_answer **list)
{
	if (!list) {
		errno = EINVAL;
		return -1;
	}
	*list = nullptr;
	if (!message && length) {
		errno = EINVAL;
		return -1;
	}
	size_t pos = position;
	switch (parse_section(bytes(message, length), pos, count, *list)) {
	case parse_status::ok:
		return static_cast<int>(pos - position);
	case parse_status::bad:
		errno = EBADMSG;
		return -1;
	case parse_status::nomem:
		errno = ENOMEM;
		return -1;
	}
	return -1;
}

LV_EXPORT int dns_build_and_send(int sock, const char *name, const sockaddr_in *server, uint16_t id)
{
	if (!name || !server)
		return fail_errno(EINVAL);
	std::array<uint8_t, k_query_max> msg;
	const size_t len = build_query(msg, name, id);
	if (len == 0)
		return fail_errno(EINVAL);

	sockaddr_in to = *server;
	to.sin_port = htons(DNS_PORT);
	size_t sent = 0;
	while (sent < len) {
		ssize_t n = sendto(sock, msg.data() + sent, len - sent, 0,
		                   reinterpret_cast<const sockaddr *>(&to), sizeof(to));
		if (n >= 0) {
			sent += static_cast<size_t>(n);
			continue;
		}
		const int err = errno;
		if (err == EINTR)
			continue;
		if (err == EAGAIN || err == EWOULDBLOCK || sent > 0)
			break;
		if (err == 0)
			return -1;
		return -err;
	}
	return 0;
}

int dns_send_query(int sock, const char *name, const sockaddr *server, socklen_t len, uint16_t *id)
{
	const size_t name_len = name ? strnlen(name, DNS_NAME_MAX + 1) : 0;
	if (sock <= 0 || !name || !server || len == 0)
		return fail_errno(name_len > DNS_NAME_MAX ? ENAMETOOLONG : EINVAL);
	if (name_len > DNS_NAME_MAX)
		return fail_errno(ENAMETOOLONG);
	if (len < sizeof(sa_family_t))
		return fail_errno(EINVAL);
	switch (server->sa_family) {
	case AF_INET:
		break;
	case AF_INET6:
		return fail_errno(ENOSYS);
	default:
		return fail_errno(EFAULT);
	}
	if (len < sizeof(sockaddr_in))
		return fail_errno(EINVAL);

	sockaddr_in to;
	memcpy(&to, server, sizeof(to));
	const uint16_t qid = random_id();
	const int ret = dns_build_and_send(sock, name, &to, qid);
	if (ret < 0) {
		errno = -ret;
		return ret;
	}
	if (id)
		*id = qid;
	return 0;
}

LV_EXPORT int VdDns_SendRequest(int sock, const char *name, const sockaddr *server, socklen_t len)
{
	return dns_send_query(sock, name, server, len, nullptr);
}

LV_EXPORT dns_answer *VdDns_RecvAndResolve(int sock, sockaddr *from, bool all_sections)
{
	if (sock <= 0) {
		errno = EINVAL;
		return nullptr;
	}
	std::array<uint8_t, DNS_RECV_BUF> buf;
	size_t used = 0, first_len = 0;
	sockaddr_storage src{}, last{};
	socklen_t last_len = 0;
	while (used < buf.size()) {
		socklen_t srclen = sizeof(src);
		ssize_t n = recvfrom(sock, buf.data() + used, buf.size() - used, 0,
		                     reinterpret_cast<sockaddr *>(&src), &srclen);
		if (n == 0)
			break;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN || errno == EWOULDBLOCK)
				break;
			return nullptr;
		}
		if (used == 0)
			first_len = static_cast<size_t>(n);
		used += static_cast<size_t>(n);
		last = src;
		last_len = srclen < sizeof(last) ? srclen : sizeof(last);
	}
	if (used == 0) {
		errno = 0;
		return nullptr;
	}
	/* only the first datagram is the message; what follows it is never parsed */
	dns_answer *list = parse_message(bytes(buf.data(), first_len), all_sections);
	if (from)
		memcpy(from, &last, last_len);
	return list;
}

dns_answer *dns_recv_answer(int sock, const dns_expect *expect, bool all_sections, int *matched)
{
	int dummy = 0;
	int &hit = matched ? *matched : dummy;
	hit = 0;
	if (sock <= 0 || !expect) {
		errno = EINVAL;
		return nullptr;
	}
	std::array<uint8_t, DNS_RECV_BUF> buf;
	for (int i = 0; i < k_max_datagrams; i++) {
		sockaddr_storage src{};
		socklen_t srclen = sizeof(src);
		ssize_t n = recvfrom(sock, buf.data(), buf.size(), 0,
		                     reinterpret_cast<sockaddr *>(&src), &srclen);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN || errno == EWOULDBLOCK)
				break;
			hit = 1;
			return nullptr;
		}
		const bytes msg(buf.data(), static_cast<size_t>(n));
		if (!answers_query(msg, src, srclen, *expect))
			continue;
		hit = 1;
		return parse_message(msg, all_sections);
	}
	errno = EAGAIN;
	return nullptr;
}

LV_EXPORT int VdDns_FreeResult(dns_answer *list)
{
	if (!list)
		return fail_errno(EINVAL);
	free_list(list);
	return 0;
}

dns_answer *dns_parse_message(const uint8_t *message, size_t length, bool all_sections)
{
	if (!message && length) {
		errno = EINVAL;
		return nullptr;
	}
	return parse_message(bytes(message, length), all_sections);
}

bool dns_answers_query(const uint8_t *message, size_t length, const sockaddr_storage *src,
                       socklen_t srclen, const dns_expect *expect)
{
	if ((!message && length) || !src || !expect)
		return false;
	return answers_query(bytes(message, length), *src, srclen, *expect);
}

int dns_default_server_from(const char *path, sockaddr *out, int index, bool ipv4_only)
{
	if (!out || index < 0)
		return fail_errno(EINVAL);
	FILE *f = fopen(path, "r");
	if (!f)
		return fail_errno(errno);

	int result = ENOENT, count = 0;
	char line[512];
	while (fgets(line, 511, f)) {
		fold_spaces(line);
		if (strlen(line) < 11 || strncmp(line, "nameserver", 10) != 0)
			continue;
		if (count < index) {
			count++;
			continue;
		}
		const char *addr = line + 11;
		const size_t alen = strlen(addr);
		if (alen <= 7 && strncmp(addr, "0.0.0.0", alen) == 0)
			continue;
		const bool v6 = strchr(addr, ':') != nullptr;
		if (v6 && ipv4_only)
			continue;
		result = fill_server(out, addr, v6);
		if (result == 0)
			break;
	}
	fclose(f);
	return result ? fail_errno(result) : 0;
}

LV_EXPORT int VdDns_GetDefaultServer(sockaddr *out, int index, bool ipv4_only)
{
	return dns_default_server_from("/etc/resolv.conf", out, index, ipv4_only);
}
