/* DNS queries written and sent: the ID, the labels, the datagram. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>

#include "probe/dns_codec.h"
#include "probe/dns_wire.h"

using namespace dns_wire;

namespace
{

uint16_t random_id()
{
	uint16_t id = 0;
	int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
	if (fd >= 0) {
		ssize_t n = read(fd, &id, sizeof(id));
		close(fd);
		// Only a full two-byte read counts; a failed open or a short read falls through to rand().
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
	// Each label becomes a length byte plus its characters, so a name of L characters takes L + 2
	// bytes with the closing zero: "a.bc" is written as 1 a 2 b c 0, six bytes. With the name
	// length checked above, k_query_max therefore covers all writes here.
	for (;;) {
		const char *dot = strchr(label, '.');
		const size_t n = dot ? static_cast<size_t>(dot - label) : strlen(label);
		// Refusing empty labels also rejects a leading, doubled or trailing dot.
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

} // namespace

LV_EXPORT int dns_build_and_send(int sock, const char *name, const sockaddr_in *server, uint16_t id)
{
	if (!name || !server)
		return fail_errno(EINVAL);
	std::array<uint8_t, k_query_max> msg;
	const size_t len = build_query(msg, name, id);
	if (len == 0)
		return fail_errno(EINVAL);

	// The caller's address is const, so the port is replaced in a copy; whatever port it carried
	// is ignored.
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
	// Scans at most DNS_NAME_MAX + 1 characters, enough to know that a name is too long. Such a
	// name gives ENAMETOOLONG even when another argument is bad as well.
	const size_t name_len = name ? strnlen(name, DNS_NAME_MAX + 1) : 0;
	if (sock <= 0 || !name || !server || len == 0)
		return fail_errno(name_len > DNS_NAME_MAX ? ENAMETOOLONG : EINVAL);
	if (name_len > DNS_NAME_MAX)
		return fail_errno(ENAMETOOLONG);
	// The family field must lie within len before it is read. The full sockaddr_in size is checked
	// only after the switch, so a short IPv6 address still gives ENOSYS.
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
	// Written only on success; after a failure *id keeps its old value.
	if (id)
		*id = qid;
	return 0;
}

LV_EXPORT int VdDns_SendRequest(int sock, const char *name, const sockaddr *server, socklen_t len)
{
	return dns_send_query(sock, name, server, len, nullptr);
}
