/* The default nameservers of a resolver file. */
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "probe/dns_codec.h"
#include "probe/dns_wire.h"
#include "sysinfo/status_file.h"

using namespace dns_wire;

namespace
{

bool is_space(char c)
{
	// Characters 9 to 13 are tab, line feed, vertical tab, form feed and carriage return, so the
	// line end left by fgets counts as space too.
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

// out needs room for a sockaddr_in6 unless ipv4_only is set, since an IPv6 server is copied over
// it whole.
int dns_default_server_from(const char *path, sockaddr *out, int index, bool ipv4_only)
{
	if (!out || index < 0)
		return fail_errno(EINVAL);
	FILE *f = status_file_fopen(path);
	if (!f)
		return fail_errno(errno);

	// ENOENT stands until a line reaches fill_server; a failed conversion makes it EIO and the
	// search goes on.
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
