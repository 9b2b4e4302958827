/* The UDP socket on the LAN interface that sync daemons talk through. */
#pragma once

#include <cstdint>
#include <string>

namespace syncd
{

class lan
{
      public:
	lan(std::string ifname, uint16_t port) : ifname_(std::move(ifname)), port_(port) {}
	~lan()
	{
		close();
	}
	lan(const lan &) = delete;
	lan &operator=(const lan &) = delete;

	/* Bound to the interface (so each network namespace's daemon hears only
	 * its own LAN), non-blocking, close-on-exec. False while the interface
	 * is missing. */
	bool open();
	void close();
	int fd() const
	{
		return fd_;
	}
	/* addr in network byte order; INADDR_BROADCAST for every node. */
	bool send(uint32_t addr, const std::string &bytes) const;
	uint32_t address() const; /* the interface's IPv4 address, 0 when none */
	std::string mac() const;  /* lower case, colon-separated; empty when unknown */

      private:
	std::string ifname_;
	uint16_t port_;
	int fd_ = -1;
};

} // namespace syncd
