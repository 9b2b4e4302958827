#pragma once

/* Helpers for programs that run inside a sandbox and play the main access
 * point in a peer network namespace: a raw ICMP socket there that reads our
 * echo requests and answers them, faithfully or forged, while the peer's
 * kernel stays silent; commands; bounded real-time waits while the test clock
 * holds the loop's time. */

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace icmptest
{

/* Real milliseconds (CLOCK_BOOTTIME: the test clock leaves it alone). */
int64_t real_ms();

/* Runs a command to its end; its exit code, or -1. */
int run(const std::vector<std::string> &argv);

/* A socket made in the named network namespace (/run/netns/NAME); -1 on failure. */
int socket_in_netns(const char *ns, int domain, int type, int protocol);
/* Writes a /proc/sys file as seen from the named namespace. */
bool sysctl_in_netns(const char *ns, const char *path, const char *value);

/* Serves the event loop's ready descriptors and due timers, without moving the
 * test clock, until pred holds or real_timeout_ms pass. fd, when not -1, is
 * polled between passes. */
bool pump_until(const std::function<bool()> &pred, int real_timeout_ms, int fd = -1);

/* One echo request as the peer saw it. */
struct echo_request {
	uint32_t from = 0; /* network order */
	uint32_t to = 0;
	uint8_t icmp[24] = {};
	uint16_t id() const;
	uint16_t seq() const;
};

/* What a forged answer changes. */
struct forgery {
	int id_delta = 0;
	int seq_delta = 0;
	int64_t stamp_delta_us = 0; /* a send stamp we never used */
	bool from_other = false;    /* sent from the peer's second address */
	bool ip_options = false;    /* with a 4-byte option block in the IP header */
};

class fake_peer
{
      public:
	/* ns: the peer namespace; other: its second local address (dotted), used
	 * as the source of from_other answers. Turns the peer kernel's own echo
	 * replies off. */
	fake_peer(const char *ns, const char *other);
	~fake_peer();
	fake_peer(const fake_peer &) = delete;
	fake_peer &operator=(const fake_peer &) = delete;
	bool ok() const
	{
		return sock_ >= 0 && other_ >= 0;
	}

	/* The next echo request that reached the peer, within real_timeout_ms. */
	bool next_request(echo_request &out, int real_timeout_ms);
	/* Answers a request as its target would, changed as f says. */
	bool reply(const echo_request &rq, const forgery &f = {});

      private:
	int sock_ = -1;
	int other_ = -1;
	std::string ns_;
};

} // namespace icmptest
