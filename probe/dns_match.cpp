/* Answers received and matched: only a response from the server asked, to
 * the query with this ID and question, is read. */
#include <arpa/inet.h>
#include <strings.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "probe/dns_codec.h"
#include "probe/dns_wire.h"

using namespace dns_wire;

namespace
{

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

} // namespace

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

dns_answer *dns_recv_answer(int sock, const dns_expect *expect, bool all_sections, int *matched,
                            int *dropped)
{
	int dummy = 0, dummy_dropped = 0;
	int &hit = matched ? *matched : dummy;
	int &drops = dropped ? *dropped : dummy_dropped;
	hit = 0;
	drops = 0;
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
		if (!answers_query(msg, src, srclen, *expect)) {
			drops++;
			continue;
		}
		hit = 1;
		return parse_message(msg, all_sections);
	}
	errno = EAGAIN;
	return nullptr;
}

bool dns_answers_query(const uint8_t *message, size_t length, const sockaddr_storage *src,
                       socklen_t srclen, const dns_expect *expect)
{
	if ((!message && length) || !src || !expect)
		return false;
	return answers_query(bytes(message, length), *src, srclen, *expect);
}
