/*
 * Keeps one UDP socket on a named interface and asks the kernel for that interface's addresses.
 * open has to succeed first: send, address and mac all go through fd_ and report failure while it
 * is -1. The two address lookups share ifreq_for, which turns the interface name into an ioctl
 * request.
 */
#include "lan.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace syncd
{
namespace
{

bool ifreq_for(const std::string &name, ifreq &ifr)
{
	if (name.size() >= sizeof(ifr.ifr_name))
		return false;
	// Zeroing supplies the terminating NUL, since memcpy copies only the name's characters; the
	// size check above keeps at least one byte free for it.
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.ifr_name, name.c_str(), name.size());
	return true;
}

} // namespace

bool lan::open()
{
	// Drops an earlier socket, so a repeated open leaks no descriptor and a failed one leaves fd_
	// at -1.
	close();
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	int one = 1;
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(port_);
	addr.sin_addr.s_addr = htonl(INADDR_ANY);
	if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
	    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0 ||
	    setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname_.c_str(),
	               static_cast<socklen_t>(ifname_.size())) != 0 ||
	    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
		::close(fd);
		return false;
	}
	fd_ = fd;
	return true;
}

void lan::close()
{
	if (fd_ >= 0)
		::close(fd_);
	fd_ = -1;
}

bool lan::send(uint32_t addr, const std::string &bytes) const
{
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(port_);
	to.sin_addr.s_addr = addr;
	return fd_ >= 0 &&
	       sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to),
	              sizeof(to)) == static_cast<ssize_t>(bytes.size());
}

// The result stays in network byte order, the form send takes.
uint32_t lan::address() const
{
	ifreq ifr;
	if (fd_ < 0 || !ifreq_for(ifname_, ifr) || ioctl(fd_, SIOCGIFADDR, &ifr) != 0)
		return 0;
	sockaddr_in sin;
	memcpy(&sin, &ifr.ifr_addr, sizeof(sin));
	return sin.sin_addr.s_addr;
}

std::string lan::mac() const
{
	ifreq ifr;
	if (fd_ < 0 || !ifreq_for(ifname_, ifr) || ioctl(fd_, SIOCGIFHWADDR, &ifr) != 0)
		return {};
	const auto *m = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
	char text[18];
	snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
	         m[5]);
	return text;
}

} // namespace syncd
