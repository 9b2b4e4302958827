/* Parse of typical answers and the cost of sending one query. */
#include <benchmark/benchmark.h>

#include <poll.h>

#include "probe/dns_codec.h"
#include "unit/probe/dns_test_util.h"

using namespace dnstest;

namespace
{

/* 100 bytes: a 39-character question, two A records, an OPT record. */
bytes typical_answer()
{
	const bytes m = cat({hdr(0x1234, 0x8180, 1, 2, 0, 1),
	                     question(name("images-eu.static.assets.example-cdn.com")),
	                     rr(ptr(12), 1, 300, ipv4(192, 0, 2, 10)),
	                     rr(ptr(12), 1, 300, ipv4(192, 0, 2, 11)), rr({0}, 41, 0, {})});
	return m;
}

/* 503 bytes: CNAME to cdn.example.com, 24 A records, 2 NS and 2 additional,
 * every name after the question compressed. */
bytes compressed_answer()
{
	bytes m = cat({hdr(0x1234, 0x8180, 1, 25, 2, 2), question(name("www.example.com")),
	               rr(ptr(12), 5, 60, cat({{3, 'c', 'd', 'n'}, ptr(16)}))});
	for (uint8_t i = 0; i < 24; i++)
		m = cat({m, rr(ptr(45), 1, 60, ipv4(203, 0, 113, i))});
	m = cat({m, rr(ptr(16), 2, 3600, cat({{3, 'n', 's', '1'}, ptr(16)})),
	         rr(ptr(16), 2, 3600, cat({{3, 'n', 's', '2'}, ptr(16)}))});
	const size_t ns1 = m.size() - 18 + 12, ns2 = m.size() + 12;
	m = cat({m, rr(ptr(static_cast<unsigned>(ns1)), 1, 3600, ipv4(192, 0, 2, 1)),
	         rr(ptr(static_cast<unsigned>(ns2)), 1, 3600, ipv4(192, 0, 2, 2))});
	return m;
}

void parse_bench(benchmark::State &state, const bytes &msg, bool all_sections)
{
	for (auto _ : state) {
		dns_answer *l = dns_parse_message(msg.data(), msg.size(), all_sections);
		benchmark::DoNotOptimize(l);
		VdDns_FreeResult(l);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
	state.SetLabel(std::to_string(msg.size()) + " bytes");
}

void BM_parse_typical(benchmark::State &state)
{
	parse_bench(state, typical_answer(), false);
}
BENCHMARK(BM_parse_typical);

void BM_parse_compressed(benchmark::State &state)
{
	parse_bench(state, compressed_answer(), true);
}
BENCHMARK(BM_parse_compressed);

/* The whole receive path: one datagram in, drained and parsed. */
void BM_recv_typical(benchmark::State &state)
{
	fd_guard rx(udp_bound("127.0.0.1", 0));
	fd_guard tx(udp_bound("127.0.0.1", 0));
	const bytes msg = typical_answer();
	for (auto _ : state) {
		send_to(tx.fd, rx.fd, msg);
		pollfd p{rx.fd, POLLIN, 0};
		poll(&p, 1, 1000);
		dns_answer *l = VdDns_RecvAndResolve(rx.fd, nullptr, false);
		benchmark::DoNotOptimize(l);
		VdDns_FreeResult(l);
	}
}
BENCHMARK(BM_recv_typical);

/* Build and send one query; nobody listens at the address, the datagram is
 * dropped by the kernel after the send. */
void BM_send_query(benchmark::State &state)
{
	fd_guard tx(udp_bound("127.0.0.1", 0));
	sockaddr_in to = addr4("127.84.0.1", 53);
	for (auto _ : state) {
		int r = VdDns_SendRequest(tx.fd, "www.example.com",
		                          reinterpret_cast<sockaddr *>(&to), sizeof(to));
		benchmark::DoNotOptimize(r);
	}
}
BENCHMARK(BM_send_query);

} // namespace

BENCHMARK_MAIN();
