/* A DNS server for the daemon's tests and benchmarks, on one address:
 *
 *   dns_answerer ADDR CONTROL_FILE
 *
 * Every query for an A record is answered as the first word of CONTROL_FILE
 * (read at each query) says: a dotted IPv4 address to answer with, "silent"
 * for no answer, or "refused" for RCODE 5. Without the file the answer is a
 * public address. Prints "ready" once it listens and "query NAME" for every
 * query it got, each line flushed. Ends on SIGTERM. */

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <string>

extern "C" {
#include <libubox/uloop.h>
}

#include "component/probe/dns_responder.h"

namespace
{

std::string g_control;

std::string behaviour()
{
	std::ifstream f(g_control);
	std::string word;
	if (!(f >> word))
		return "93.184.216.34";
	return word;
}

void answer(dnstest::responder &r, const dnstest::seen_query &q)
{
	printf("query %s\n", q.name.c_str());
	fflush(stdout);
	const std::string b = behaviour();
	if (b == "silent")
		return;
	if (b == "refused") {
		r.reply(q, dnstest::responder::a_answer(q, {}, 5));
		return;
	}
	in_addr a{};
	if (inet_pton(AF_INET, b.c_str(), &a) != 1)
		return;
	const auto *p = reinterpret_cast<const uint8_t *>(&a.s_addr);
	r.reply(q, dnstest::responder::a_answer(q, {dnstest::ipv4(p[0], p[1], p[2], p[3])}));
}

void say_ready(uloop_timeout *) noexcept
{
	/* from inside the loop: a SIGTERM from now on ends it */
	printf("ready\n");
	fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: dns_answerer ADDR CONTROL_FILE\n");
		return 2;
	}
	g_control = argv[2];
	if (uloop_init() != 0)
		return 1;
	int rc = 0;
	{
		dnstest::responder r;
		r.on_query = answer;
		if (!r.listen(argv[1])) {
			perror("listen");
			rc = 1;
		} else {
			uloop_timeout ready{};
			ready.cb = say_ready;
			uloop_timeout_set(&ready, 0);
			uloop_run();
		}
	}
	uloop_done();
	return rc;
}
