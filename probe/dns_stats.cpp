#include "probe/dns_stats.h"

#include <array>
#include <cstddef>
#include <cstdio>

namespace
{

constexpr std::array<const char *, 6> k_outcomes = {"none",  "public",  "non-public",
                                                    "error", "timeout", "not-sent"};
static_assert(k_outcomes.size() == DNS_OUTCOME_NOT_SENT + 1);

dns_stats initial()
{
	dns_stats s{};
	s.last_public_at_ms = -1;
	return s;
}

} // namespace

struct dns_stats g_dns_stats = initial();

const char *dns_outcome_name(int outcome)
{
	if (outcome < 0 || static_cast<size_t>(outcome) >= k_outcomes.size())
		return "none";
	return k_outcomes[static_cast<size_t>(outcome)];
}

struct dns_server_stat *dns_stats_server(uint32_t addr, bool add)
{
	dns_server_stat *victim = nullptr;
	for (dns_server_stat &s : g_dns_stats.servers) {
		if (s.seen_ms != 0 && s.addr == addr)
			return &s;
		/* a free entry, else the one asked longest ago */
		if (!victim || (victim->seen_ms != 0 && s.seen_ms < victim->seen_ms))
			victim = &s;
	}
	if (!add)
		return nullptr;
	*victim = dns_server_stat{};
	victim->addr = addr;
	return victim;
}

void dns_stats_public(uint32_t server, const char *name, const char *addr)
{
	if constexpr (k_diag_counters) {
		g_dns_stats.last_public_server = server;
		snprintf(g_dns_stats.last_public_name, sizeof(g_dns_stats.last_public_name), "%s",
		         name ? name : "");
		snprintf(g_dns_stats.last_public_addr, sizeof(g_dns_stats.last_public_addr), "%s",
		         addr ? addr : "");
		g_dns_stats.last_public_at_ms = diag_now_ms();
	}
}
