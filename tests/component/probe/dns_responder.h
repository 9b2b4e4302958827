#pragma once

/* A DNS responder on the test's own event loop: UDP sockets on port 53 of
 * namespace-local addresses, each query recorded and answered as the test's
 * behaviour says (public or private addresses, an error code, silence, late
 * or spoofed answers). */

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libubox/uloop.h>
}

#include "unit/probe/dns_test_util.h"

namespace dnstest
{

int64_t now_ms();

struct seen_query {
	std::string server; /* address it was sent to */
	std::string name;
	uint16_t id = 0;
	int64_t at_ms = 0;
	sockaddr_in from{};
	int endpoint = 0; /* index of the socket that got it */
};

class responder
{
      public:
	responder();
	~responder();
	responder(const responder &) = delete;
	responder &operator=(const responder &) = delete;

	/* Binds ip:port and serves it; false when that fails. */
	bool listen(const char *ip, uint16_t port = 53);

	/* Reply of the kind below to q; delay in ms (0: at once); via: index of
	 * the socket to send it from (-1: the one that got the query). */
	void reply(const seen_query &q, const bytes &msg, int delay_ms = 0, int via = -1);

	/* Answer messages for q: A records, or an error code. */
	static bytes a_answer(const seen_query &q, const std::vector<bytes> &addrs,
	                      unsigned rcode = 0, int id_delta = 0);

	/* Called for every query; the default answers with one public address. */
	std::function<void(responder &, const seen_query &)> on_query;
	std::vector<seen_query> queries;

	std::vector<std::string> servers() const;
	std::vector<std::string> names() const;

      private:
	struct endpoint;
	struct delayed;
	static void readable(uloop_fd *u, unsigned int events) noexcept;
	static void fire(uloop_timeout *t) noexcept;
	void send_now(const seen_query &q, const bytes &msg, int via);

	std::vector<std::unique_ptr<endpoint>> endpoints_;
	std::vector<delayed *> pending_;
};

} // namespace dnstest
