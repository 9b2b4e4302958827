#pragma once

#include <stdint.h>

extern "C" {
#include <libubox/uloop.h>
}

#include "core/export.h"
#include "probe/dns_codec.h"
#include "probe/query.h"

/* Asynchronous probe: do host names on the Internet resolve to public
 * addresses? One send makes up to max_tries attempts, each for a host name
 * from __domains, to the next nameserver, waiting try_timeout seconds. The
 * first usable answer ends the run with on_response; silence on the last
 * attempt ends it with on_timeout.
 *
 * An answer counts only when it comes from the nameserver the attempt asked,
 * port 53, and carries the attempt's transaction ID and question; any other
 * datagram is dropped and the attempt keeps waiting. */

enum : int {
	DNS_DOMAINS = 10,      /* entries of __domains */
	DNS_SUCCESS_SLOTS = 6, /* names that once resolved to a public address */
	DNS_MIN_TRIES = 3,
	DNS_TRY_TIMEOUT = 3, /* seconds, when try_timeout is 0 */
};

struct DNS_QUERY {
	struct QUERY head; /* must stay first */
	int max_tries;     /* 0: max(ns_count, 3), worked out at every attempt */
	int try_timeout;   /* seconds per attempt; 0 becomes 3 */
	const char *domain;
	int domain_idx;                      /* -1 before the first choice */
	int success_list[DNS_SUCCESS_SLOTS]; /* filled from the front, -1 free */
	struct dns_answer *answers;          /* records of the last answer read */
	uint32_t server;                     /* of the current attempt, network order */
	int tries;
	struct uloop_fd ufd; /* the query's socket, -1 when none */
	long started_at;     /* CLOCK_MONOTONIC seconds */
	struct uloop_timeout timer;
	uint16_t query_id; /* transaction ID of the current attempt */
	uint32_t sent_to;  /* where it went: server, or 127.0.0.1 for server 0 */
	bool sent;         /* the current attempt's query went out */
};

/* The host names asked, a root server's first. (A reserved identifier, but
 * this is the name the executable exports.) */
LV_EXPORT const char *const __domains[DNS_DOMAINS];

LV_EXPORT struct DNS_QUERY *dns_query_alloc(query_cb on_response, query_cb on_timeout);
/* Sets up a record embedded in its owner (zeroed memory); a second call with
 * the same callbacks does nothing. */
LV_EXPORT void dns_query_init(struct DNS_QUERY *query, query_cb on_response, query_cb on_timeout);
/* 0 when started or already running; -2 when no attempt could be made. */
LV_EXPORT int dns_query_send(struct QUERY *query, const void *argument);
LV_EXPORT void dns_query_cancel(struct QUERY *query);
/* 0, or -1 when no new socket could be opened. */
LV_EXPORT int dns_query_reset(struct QUERY *query);
LV_EXPORT void dns_query_destroy(struct QUERY *query);
/* 1 when answers hold a public IPv4 address, else 0. */
LV_EXPORT int dns_query_get_result(struct DNS_QUERY *query);

/* Internals, visible for tests. */
extern int nqueries;   /* initialised records */
extern int urandom_fd; /* random source of the host-name choice */
extern int last_avoid; /* the choice before the current one */
int pick_random_index(int avoid, int range);
[[nodiscard]] int reset_sock(struct DNS_QUERY *query);
[[nodiscard]] int send_query(struct DNS_QUERY *query);
void update_select_domain(struct DNS_QUERY *query);
void update_success_domain(struct DNS_QUERY *query, const char *name);
