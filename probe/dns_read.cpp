/* DNS messages read: name decoding, records and sections, whole messages. */
#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "probe/dns_codec.h"
#include "probe/dns_wire.h"

using namespace dns_wire;

namespace dns_wire
{

std::optional<size_t> read_name(bytes msg, size_t start, char *out, size_t len, bool first)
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

} // namespace dns_wire

namespace
{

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

} // namespace

namespace dns_wire
{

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

} // namespace dns_wire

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
