#include "probe/dns_query.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <type_traits>

#include "core/container_of.h"
#include "core/log.h"
#include "probe/dns_stats.h"
#include "probe/nameservers.h"

static_assert(std::is_standard_layout_v<DNS_QUERY>);
static_assert(offsetof(DNS_QUERY, head) == 0);

LV_EXPORT const char *const __domains[DNS_DOMAINS] = {
        "a.root-servers.net", "www.wikipedia.org", "www.google.com",     "www.amazon.com",
        "www.microsoft.com",  "www.apple.com",     "www.cloudflare.com", "www.github.com",
        "www.mozilla.org",    "www.yahoo.com",
};

int nqueries;
int urandom_fd = -1;
int last_avoid = -1;

namespace
{

/* A candidate byte equal to an excluded index is drawn again; this many
 * redraws end the choice as a failed read would. */
constexpr int k_max_draws = 256;

long monotonic_seconds()
{
	timespec ts{};
	if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
		return 0;
	return ts.tv_sec;
}

DNS_QUERY *dns_of(QUERY *q)
{
	return LV_CONTAINER_OF(q, DNS_QUERY, head);
}

const char *domain_name(int idx)
{
	return idx >= 0 && idx < DNS_DOMAINS ? __domains[idx] : __domains[0];
}

/* Networks an answer from the Internet never points to: the private ones,
 * and "this network", loopback, link-local and multicast/reserved, which is
 * what resolvers that sinkhole names answer with. */
struct ipv4_net {
	uint32_t base, mask;
};
constexpr ipv4_net k_not_public[] = {
        {0x00000000u, 0xFF000000u}, /* 0.0.0.0/8 */
        {0x0A000000u, 0xFF000000u}, /* 10.0.0.0/8 */
        {0x7F000000u, 0xFF000000u}, /* 127.0.0.0/8 */
        {0xA9FE0000u, 0xFFFF0000u}, /* 169.254.0.0/16 */
        {0xAC100000u, 0xFFF00000u}, /* 172.16.0.0/12 */
        {0xC0A80000u, 0xFFFF0000u}, /* 192.168.0.0/16 */
        {0xE0000000u, 0xE0000000u}, /* 224.0.0.0/3 */
};

bool is_private(uint32_t host)
{
	return std::any_of(std::begin(k_not_public), std::end(k_not_public),
	                   [host](const ipv4_net &n) { return (host & n.mask) == n.base; });
}

void ipv4_text(uint32_t addr, char (&text)[INET_ADDRSTRLEN])
{
	in_addr in{};
	in.s_addr = addr;
	if (!inet_ntop(AF_INET, &in, text, sizeof(text)))
		text[0] = '\0';
}

void free_answers(DNS_QUERY *q)
{
	if (q->answers)
		VdDns_FreeResult(q->answers);
	q->answers = nullptr;
}

/* Takes the record off the event loop and drops its socket and answers. */
void release(DNS_QUERY *q)
{
	if (q->ufd.fd >= 0) {
		uloop_fd_delete(&q->ufd);
		close(q->ufd.fd);
		q->ufd.fd = -1;
	}
	free_answers(q);
	uloop_timeout_cancel(&q->timer);
}

/* The record whose callback runs; destroy clears it, so that an owner may
 * free its query from inside the callback. */
DNS_QUERY *calling_back;

/* Ends the run after its callback: running stays true while the callback runs. */
void finish(DNS_QUERY *q, query_cb cb)
{
	DNS_QUERY *outer = calling_back;
	calling_back = q;
	if (cb)
		cb(&q->head);
	const bool alive = calling_back == q;
	calling_back = outer;
	if (alive)
		q->head.running = false;
}

void dns_timeout_cb(uloop_timeout *t) noexcept
{
	DNS_QUERY *q = LV_CONTAINER_OF(t, DNS_QUERY, timer);
	uloop_fd_delete(&q->ufd);
	if (q->sent)
		dns_stats_outcome(q->server, DNS_OUTCOME_TIMEOUT);
	ns_advance();
	if (send_query(q) == 0)
		return;
	LV_DBG("dns_timeout_cb", "DNS query which sent at %ld tried %d times", q->started_at,
	       q->tries);
	finish(q, q->head.on_timeout);
}

void dns_responded_cb(uloop_fd *u, unsigned int events) noexcept
{
	static constexpr const char *tag = "dns_responded_cb";
	DNS_QUERY *q = LV_CONTAINER_OF(u, DNS_QUERY, ufd);
	if (!(events & ULOOP_READ))
		return;
	LV_DBG(tag, "DNS query responded, which is sent at: %ld", q->started_at);

	dns_expect expect{};
	expect.server.sin_family = AF_INET;
	expect.server.sin_port = htons(DNS_PORT);
	expect.server.sin_addr.s_addr = q->sent_to;
	expect.id = q->query_id;
	expect.name = q->domain;
	int matched = 0, dropped = 0;
	dns_answer *answers = dns_recv_answer(u->fd, &expect, false, &matched, &dropped);
	dns_stats_dropped(dropped);
	if (!matched) {
		LV_DBG(tag, "Dropped datagrams that do not answer the query");
		return;
	}
	uloop_timeout_cancel(&q->timer);
	free_answers(q);
	q->answers = answers;

	if (!q->head.running) {
		LV_DBG(tag, "The query is not running");
		return;
	}
	if (q->answers) {
		finish(q, q->head.on_response);
		return;
	}
	/* nothing usable: an error RCODE, no known record, a malformed message */
	dns_stats_outcome(q->server, DNS_OUTCOME_ERROR);
	ns_advance();
	if (send_query(q) == 0)
		return;
	finish(q, q->head.on_response);
}

} // namespace

__attribute__((destructor)) void clear_domain_fd(void);
__attribute__((destructor)) void clear_domain_fd(void)
{
	if (urandom_fd >= 0)
		close(urandom_fd);
	urandom_fd = -1;
}

int pick_random_index(int avoid, int range)
{
	if (range != 0 && range <= 2)
		last_avoid = -1; /* too few values to keep two out */
	if (range == 0)
		range = DNS_DOMAINS;
	if (urandom_fd < 0)
		urandom_fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
	if (urandom_fd < 0)
		return 0;
	int candidate = 0;
	for (int draw = 0;; draw++) {
		uint8_t byte = 0;
		if (draw == k_max_draws || read(urandom_fd, &byte, 1) != 1)
			return 0;
		candidate = byte % range;
		if (candidate != avoid && candidate != last_avoid)
			break;
	}
	last_avoid = avoid;
	return candidate;
}

void update_select_domain(DNS_QUERY *q)
{
	static constexpr const char *tag = "update_select_domain";
	int *const begin = q->success_list, *const end = begin + DNS_SUCCESS_SLOTS;
	if (std::find(begin, end, -1) != end) {
		q->domain_idx = pick_random_index(q->domain_idx, 0);
		LV_DBG(tag, "using random domain '%s'", domain_name(q->domain_idx));
	} else {
		const int *cur = std::find(begin, end, q->domain_idx);
		const int p = cur == end ? -1 : static_cast<int>(cur - begin);
		q->domain_idx = q->success_list[pick_random_index(p, DNS_SUCCESS_SLOTS)];
		LV_DBG(tag, "using ever success domain '%s'", domain_name(q->domain_idx));
	}
	q->domain = domain_name(q->domain_idx);
}

int reset_sock(DNS_QUERY *q)
{
	static constexpr const char *tag = "reset_sock";
	uloop_fd_delete(&q->ufd);
	if (q->ufd.fd >= 0) {
		close(q->ufd.fd);
		q->ufd.fd = -1;
	}
	const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (sock < 0) {
		LV_ERR_T(tag, "Failed to create socket: %s", strerror(errno));
		return -1;
	}
	const int one = 1;
	if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
		LV_ERR_T(tag, "Failed to set socket option 'SO_REUSE: %s", strerror(errno));
		close(sock);
		return -1;
	}
	const int flags = fcntl(sock, F_GETFL);
	fcntl(sock, F_SETFL, flags < 0 ? O_NONBLOCK : flags | O_NONBLOCK);
	sockaddr_in any{};
	any.sin_family = AF_INET;
	if (bind(sock, reinterpret_cast<sockaddr *>(&any), sizeof(any)) != 0) {
		LV_ERR_T(tag, "Failed to bind socket: %s", strerror(errno));
		close(sock);
		return -1;
	}
	q->ufd.fd = sock;
	LV_DBG(tag, "New DNS socket set: %d", sock);
	return 0;
}

int send_query(DNS_QUERY *q)
{
	static constexpr const char *tag = "send_query";
	update_select_domain(q);
	const int limit = q->max_tries ? q->max_tries : std::max(ns_count, int{DNS_MIN_TRIES});
	if (q->try_timeout == 0)
		q->try_timeout = DNS_TRY_TIMEOUT;
	if (q->tries >= limit) {
		LV_DBG(tag, "The query(sent at %ld) tried %d/%d times, canceled", q->started_at,
		       q->tries, limit);
		return LV_FAIL_REPORTED;
	}

	/* every attempt after the first gets a fresh socket: answers to earlier
	 * attempts are never read */
	uint32_t server = 0;
	q->sent = false;
	if ((q->ufd.fd < 0 || q->tries > 0) && reset_sock(q) != 0) {
		/* counts, and times out */
	} else if (!ns_get_server(&server)) {
		LV_DBG(tag, "Failed to get IPv4 server name address");
	} else {
		q->server = server;
		/* no nameserver known: the node's own resolver, asked where its
		 * answer comes from, so that the answer check holds for it */
		q->sent_to = server ? server : htonl(INADDR_LOOPBACK);
		sockaddr_in to{};
		to.sin_family = AF_INET;
		to.sin_port = htons(DNS_PORT);
		to.sin_addr.s_addr = q->sent_to;
		uint16_t id = 0;
		if (dns_send_query(q->ufd.fd, q->domain, reinterpret_cast<sockaddr *>(&to),
		                   sizeof(to), &id) != 0) {
			LV_ERR_T(tag, "Failed to send DNS query: %s", strerror(errno));
			dns_stats_outcome(server, DNS_OUTCOME_NOT_SENT);
		} else {
			q->query_id = id;
			q->sent = true;
			dns_stats_sent(server);
			char text[INET_ADDRSTRLEN];
			ipv4_text(q->sent_to, text);
			LV_DBG(tag, "The %dth DNS query sent to %s (exactly at %lu)", q->tries + 1,
			       text, static_cast<unsigned long>(monotonic_seconds()));
			/* the socket is non-blocking already */
			uloop_fd_add(&q->ufd, ULOOP_READ | ULOOP_BLOCKING);
		}
	}
	if (q->try_timeout > 0)
		uloop_timeout_set(&q->timer, q->try_timeout * 1000);
	q->tries++;
	return LV_OK;
}

void update_success_domain(DNS_QUERY *q, const char *name)
{
	static constexpr const char *tag = "update_success_domain";
	const char *const *end = __domains + DNS_DOMAINS;
	const char *const *hit = std::find_if(
	        __domains, end, [name](const char *d) { return strcmp(d, name) == 0; });
	if (hit == end) {
		LV_DBG(tag, "success domain cannot be found '%s'", lv_log_escape(name).text);
		return;
	}
	const int idx = static_cast<int>(hit - __domains);
	for (int slot = 0; slot < DNS_SUCCESS_SLOTS; slot++) {
		if (q->success_list[slot] == idx)
			return;
		if (q->success_list[slot] == -1) {
			q->success_list[slot] = idx;
			LV_DBG(tag, "updating success domain list '%s' = %d", name, slot);
			return;
		}
	}
}

LV_EXPORT void dns_query_init(DNS_QUERY *q, query_cb on_response, query_cb on_timeout)
{
	/* already set up by an earlier call (slots filled, same callbacks) */
	const bool live = q->head.send == dns_query_send;
	if (live && q->head.on_response == on_response && q->head.on_timeout == on_timeout)
		return;
	/* set up again with other callbacks: clearing a record that is still on
	 * the event loop would break the loop's lists; it stays counted */
	void *const heap_self = live ? q->head.heap_self : nullptr;
	if (live)
		release(q);
	*q = DNS_QUERY{};
	q->head.reset = dns_query_reset;
	q->head.send = dns_query_send;
	q->head.cancel = dns_query_cancel;
	q->head.destroy = dns_query_destroy;
	q->head.on_response = on_response;
	q->head.on_timeout = on_timeout;
	q->head.heap_self = heap_self;
	q->ufd.fd = -1;
	q->ufd.cb = dns_responded_cb;
	q->timer.cb = dns_timeout_cb;
	q->domain_idx = -1;
	std::fill(q->success_list, q->success_list + DNS_SUCCESS_SLOTS, -1);
	(void)reset_sock(q); /* a failure is logged; the first attempt tries again */
	if (!live) {
		if (nqueries == 0)
			ns_init();
		nqueries++;
	}
	LV_DBG("dns_query_init", "DNS_QUERY initialized: %p", static_cast<void *>(q));
}

LV_EXPORT DNS_QUERY *dns_query_alloc(query_cb on_response, query_cb on_timeout)
{
	auto *q = new (std::nothrow) DNS_QUERY{};
	if (!q) {
		LV_ERR_T("dns_query_alloc", "Failed to allocate DNS_QUERY: %s", strerror(ENOMEM));
		return nullptr;
	}
	dns_query_init(q, on_response, on_timeout);
	q->head.heap_self = q;
	LV_DBG("dns_query_alloc", "DNS_QUERY allocated: %p", static_cast<void *>(q));
	return q;
}

LV_EXPORT int dns_query_send(QUERY *query, const void *)
{
	static constexpr const char *tag = "dns_query_send";
	DNS_QUERY *q = dns_of(query);
	if (q->head.running) {
		LV_DBG(tag, "The DNS_QUERY is busy");
		return LV_OK;
	}
	q->started_at = monotonic_seconds();
	q->server = 0;
	q->tries = 0;
	if (const int r = send_query(q); r != 0)
		return r;
	LV_DBG(tag, "The DNS query for '%s' sent at %ld", q->domain, q->started_at);
	q->head.running = true;
	return LV_OK;
}

LV_EXPORT void dns_query_cancel(QUERY *query)
{
	DNS_QUERY *q = dns_of(query);
	if (!q->head.running)
		return;
	uloop_timeout_cancel(&q->timer);
	q->head.running = false;
	/* the socket stays on the loop: a late answer is still read and stored */
	LV_DBG("dns_query_cancel", "The query sent at %ld was canceled", q->started_at);
}

LV_EXPORT int dns_query_reset(QUERY *query)
{
	DNS_QUERY *q = dns_of(query);
	uloop_timeout_cancel(&q->timer);
	free_answers(q);
	q->head.running = false;
	q->domain = nullptr;
	q->tries = 0;
	return reset_sock(q);
}

LV_EXPORT void dns_query_destroy(QUERY *query)
{
	if (!query || query->send != dns_query_send)
		return; /* null, or destroyed already */
	DNS_QUERY *q = dns_of(query);
	if (calling_back == q)
		calling_back = nullptr;
	release(q);
	q->head.running = false;
	q->head.send = nullptr;

	char self[32];
	snprintf(self, sizeof(self), "%p", static_cast<void *>(q));
	if (q->head.heap_self == q) {
		delete q;
		LV_DBG("dns_query_destroy", "DNS_QUERY freed: %s", self);
	}
	LV_DBG("dns_query_destroy", "DNS_QUERY destroyed: %s", self);
	if (--nqueries == 0)
		ns_stop();
}

LV_EXPORT int dns_query_get_result(DNS_QUERY *q)
{
	static constexpr const char *tag = "dns_query_get_result";
	for (const dns_answer *a = q->answers; a; a = a->rr_next) {
		LV_DBG(tag, "Answers for %s: %s", lv_log_escape(a->rr_name ? a->rr_name : "").text,
		       a->rr_a ? a->rr_a : "(null)");
		in_addr addr{};
		if (!a->rr_a || inet_pton(AF_INET, a->rr_a, &addr) != 1 ||
		    is_private(ntohl(addr.s_addr)))
			continue;
		update_success_domain(q, a->rr_name ? a->rr_name : "");
		dns_stats_outcome(q->server, DNS_OUTCOME_PUBLIC);
		dns_stats_public(q->server, a->rr_name, a->rr_a);
		return 1;
	}
	if (q->answers)
		dns_stats_outcome(q->server, DNS_OUTCOME_NON_PUBLIC);
	return 0;
}
