#pragma once

/* Builders for DNS test messages and loopback UDP helpers shared by the probe
 * tests. Messages are written field by field, big-endian, as on the wire. */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "probe/dns_codec.h"

namespace dnstest
{

using bytes = std::vector<uint8_t>;

inline bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

inline bytes u16(unsigned v)
{
	return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

inline bytes u32(uint32_t v)
{
	return cat({u16(v >> 16), u16(v & 0xFFFF)});
}

/* ID, flags, QDCOUNT, ANCOUNT, NSCOUNT, ARCOUNT */
inline bytes hdr(unsigned id, unsigned flags, unsigned qd, unsigned an, unsigned ns = 0,
                 unsigned ar = 0)
{
	return cat({u16(id), u16(flags), u16(qd), u16(an), u16(ns), u16(ar)});
}

/* Uncompressed name as labels, ending with the zero byte. */
inline bytes name(const std::string &dotted)
{
	bytes out;
	size_t start = 0;
	while (start < dotted.size()) {
		size_t dot = dotted.find('.', start);
		if (dot == std::string::npos)
			dot = dotted.size();
		out.push_back(static_cast<uint8_t>(dot - start));
		out.insert(out.end(), dotted.begin() + static_cast<long>(start),
		           dotted.begin() + static_cast<long>(dot));
		start = dot + 1;
	}
	out.push_back(0);
	return out;
}

inline bytes ptr(unsigned offset)
{
	return {static_cast<uint8_t>(0xC0 | (offset >> 8)), static_cast<uint8_t>(offset)};
}

/* question: name, type, class IN */
inline bytes question(const bytes &qname, unsigned type = 1)
{
	return cat({qname, u16(type), u16(1)});
}

/* resource record: owner, type, class IN, TTL, RDLENGTH, data */
inline bytes rr(const bytes &owner, unsigned type, uint32_t ttl, const bytes &data)
{
	return cat({owner, u16(type), u16(1), u32(ttl), u16(static_cast<unsigned>(data.size())),
	            data});
}

inline bytes ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
	return {a, b, c, d};
}

/* "owner TYPE text ttl" per record, in list order. */
inline std::vector<std::string> describe(const dns_answer *list)
{
	std::vector<std::string> out;
	for (const dns_answer *a = list; a; a = a->rr_next) {
		std::string s = a->rr_name ? a->rr_name : "(null)";
		if (a->rr_a)
			s += std::string(" A ") + a->rr_a;
		if (a->rr_aaaa)
			s += std::string(" AAAA ") + a->rr_aaaa;
		if (a->rr_cname)
			s += std::string(" CNAME ") + a->rr_cname;
		if (a->rr_ns)
			s += std::string(" NS ") + a->rr_ns;
		s += " " + std::to_string(a->rr_ttl);
		out.push_back(s);
	}
	return out;
}

struct fd_guard {
	int fd = -1;
	explicit fd_guard(int f) : fd(f) {}
	fd_guard(const fd_guard &) = delete;
	fd_guard &operator=(const fd_guard &) = delete;
	~fd_guard()
	{
		if (fd >= 0)
			close(fd);
	}
};

inline sockaddr_in addr4(const char *ip, uint16_t port)
{
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	inet_pton(AF_INET, ip, &a.sin_addr);
	return a;
}

/* UDP socket bound to ip:port (non-blocking when asked), or -1. */
inline int udp_bound(const char *ip, uint16_t port, bool nonblock = true)
{
	int fd = socket(AF_INET, SOCK_DGRAM | (nonblock ? SOCK_NONBLOCK : 0), 0);
	if (fd < 0)
		return -1;
	int one = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	sockaddr_in a = addr4(ip, port);
	if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

inline sockaddr_in local_addr(int fd)
{
	sockaddr_in a{};
	socklen_t len = sizeof(a);
	getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
	return a;
}

inline bool send_to(int from_fd, int to_fd, const bytes &msg)
{
	sockaddr_in to = local_addr(to_fd);
	return sendto(from_fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to),
	              sizeof(to)) == static_cast<ssize_t>(msg.size());
}

} // namespace dnstest
