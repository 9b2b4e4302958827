#pragma once

/* What the DNS probe counts about its attempts, process-wide (the nameserver
 * table it asks is process-wide too): per nameserver the outcome of the last
 * attempt to it, the answers it dropped as foreign, the non-public answers
 * and the evidence of the last public one. Kept by the probe as it works;
 * fixed size, nothing allocated per attempt. */

#include <cstdint>

#include "core/diag_counters.h"
#include "probe/dns_codec.h"
#include "probe/nameservers.h"

enum dns_outcome : uint8_t {
	DNS_OUTCOME_NONE = 0,   /* never asked */
	DNS_OUTCOME_PUBLIC,     /* answered with a public IPv4 address */
	DNS_OUTCOME_NON_PUBLIC, /* answered, but with no public address */
	DNS_OUTCOME_ERROR,      /* an error RCODE or nothing usable */
	DNS_OUTCOME_TIMEOUT,    /* no answer within the attempt's time */
	DNS_OUTCOME_NOT_SENT,   /* the query could not be sent */
};

/* "public", "non-public", ... ("none" for DNS_OUTCOME_NONE). */
const char *dns_outcome_name(int outcome);

struct dns_server_stat {
	uint32_t addr;   /* network order; 0 is the node's own resolver */
	uint8_t outcome; /* of the last attempt to it */
	int64_t at_ms;   /* monotonic ms of that outcome; 0 for none */
	int64_t seen_ms; /* last asked or answered; 0 for a free entry */
	uint32_t asked;
	uint32_t answered;
};

enum : int { DNS_STAT_SERVERS = NS_MAX + 1 }; /* the table plus the own resolver */

struct dns_stats {
	uint32_t attempts;        /* queries sent */
	uint32_t not_sent;        /* attempts that could not send */
	uint32_t timeouts;        /* attempts that timed out */
	uint32_t errors;          /* answers with nothing usable */
	uint32_t non_public;      /* answers without a public address */
	uint32_t public_answers;  /* answers with one */
	uint32_t foreign_dropped; /* datagrams dropped: wrong source, port, ID or question */
	struct dns_server_stat servers[DNS_STAT_SERVERS];
	/* the last public answer: who gave it, for which name, the address, when */
	uint32_t last_public_server;
	char last_public_name[DNS_NAME_BUF];
	char last_public_addr[16];
	int64_t last_public_at_ms; /* -1 before the first */
};

extern struct dns_stats g_dns_stats;

/* The entry of a nameserver (taken over from the oldest when the table is
 * full); null only for a server never asked when looking up. */
struct dns_server_stat *dns_stats_server(uint32_t addr, bool add);

/* The outcome of one attempt to addr. */
inline void dns_stats_outcome(uint32_t addr, dns_outcome outcome) noexcept
{
	if constexpr (k_diag_counters) {
		struct dns_server_stat *s = dns_stats_server(addr, true);
		s->outcome = outcome;
		s->at_ms = s->seen_ms = diag_now_ms();
		switch (outcome) {
		case DNS_OUTCOME_PUBLIC:
			g_dns_stats.public_answers++;
			s->answered++;
			break;
		case DNS_OUTCOME_NON_PUBLIC:
			g_dns_stats.non_public++;
			s->answered++;
			break;
		case DNS_OUTCOME_ERROR:
			g_dns_stats.errors++;
			s->answered++;
			break;
		case DNS_OUTCOME_TIMEOUT:
			g_dns_stats.timeouts++;
			break;
		case DNS_OUTCOME_NOT_SENT:
			g_dns_stats.not_sent++;
			break;
		default:
			break;
		}
	}
}

inline void dns_stats_sent(uint32_t addr) noexcept
{
	if constexpr (k_diag_counters) {
		g_dns_stats.attempts++;
		struct dns_server_stat *s = dns_stats_server(addr, true);
		s->asked++;
		s->seen_ms = diag_now_ms();
	}
}

inline void dns_stats_dropped(int datagrams) noexcept
{
	if constexpr (k_diag_counters)
		g_dns_stats.foreign_dropped += static_cast<uint32_t>(datagrams);
}

/* The evidence of a public answer: the server, the record's name and address. */
void dns_stats_public(uint32_t server, const char *name, const char *addr);
