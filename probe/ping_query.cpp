#include "probe/ping_query.h"

#include <linux/icmp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <type_traits>

#include "core/container_of.h"
#include "core/log.h"
#include "probe/ping_stats.h"

static_assert(std::is_standard_layout_v<PING_QUERY>);
static_assert(offsetof(PING_QUERY, head) == 0);
static_assert(PING_MAX_BURST <= 32, "answered is a 32-bit mask");

namespace
{

constexpr int k_ip_min_header = 20;
constexpr int k_ip_max_header = 60;
constexpr uint8_t k_echo_request = 8;
constexpr uint8_t k_echo_reply = 0;
constexpr int64_t k_us_per_s = 1000000;

/* The requests of a burst are built here and handed to the kernel in one
 * call; nothing is allocated per packet. */
uint8_t g_requests[PING_MAX_BURST][PING_REQUEST_LEN];
bool g_pid_taken;
uint16_t g_ping_pid;
/* Last send stamp handed out: stamps are unique in the process, so a reply
 * names exactly one request. */
int64_t g_last_stamp_us;

PING_QUERY *ping_of(QUERY *q)
{
	return LV_CONTAINER_OF(q, PING_QUERY, head);
}

int64_t monotonic_us(bool &ok)
{
	timespec ts{};
	ok = clock_gettime(CLOCK_MONOTONIC, &ts) == 0;
	return ok ? int64_t{ts.tv_sec} * k_us_per_s + ts.tv_nsec / 1000 : 0;
}

/* The first of n consecutive send stamps, from one clock reading. */
int64_t next_stamps(int n)
{
	bool ok;
	int64_t now = monotonic_us(ok);
	if (now <= g_last_stamp_us)
		now = g_last_stamp_us + 1;
	g_last_stamp_us = now + n - 1;
	return now;
}

void put_be16(uint8_t *p, uint16_t v)
{
	p[0] = static_cast<uint8_t>(v >> 8);
	p[1] = static_cast<uint8_t>(v);
}

uint16_t get_be16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

/* RFC 1071 over the request's twelve 16-bit words. */
uint16_t checksum(const uint8_t *data, size_t len)
{
	uint32_t sum = 0;
	for (size_t i = 0; i + 1 < len; i += 2) {
		uint16_t word;
		memcpy(&word, data + i, 2);
		sum += word;
	}
	sum = (sum >> 16) + (sum & 0xFFFFu);
	sum += sum >> 16;
	return static_cast<uint16_t>(~sum);
}

void build_request(uint8_t *req, uint16_t seq, int64_t stamp_us)
{
	const int64_t sec = stamp_us / k_us_per_s, usec = stamp_us % k_us_per_s;
	req[0] = k_echo_request;
	req[1] = 0;
	req[2] = req[3] = 0;
	put_be16(req + 4, ping_ident());
	put_be16(req + 6, seq);
	memcpy(req + 8, &sec, 8);
	memcpy(req + 16, &usec, 8);
	const uint16_t sum = checksum(req, PING_REQUEST_LEN);
	memcpy(req + 2, &sum, 2); /* computed on the wire's bytes: stored as it is */
}

/* Sends up to count requests, PING_MAX_BURST to a system call; their stamps
 * go to stamps when given. Stamps are taken once a call, a microsecond apart
 * (the requests leave within microseconds of each other). */
int send_burst(int sock, const sockaddr_in *to, uint16_t seq, int count, int64_t *stamps)
{
	int sent = 0;
	while (sent < count) {
		const int n = std::min(count - sent, int{PING_MAX_BURST});
		const int64_t first = next_stamps(n);
		iovec iov[PING_MAX_BURST];
		mmsghdr msgs[PING_MAX_BURST];
		for (int i = 0; i < n; i++) {
			build_request(g_requests[i], seq, first + i);
			iov[i] = {g_requests[i], PING_REQUEST_LEN};
			msgs[i] = {};
			msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in *>(to);
			msgs[i].msg_hdr.msg_namelen = sizeof(*to);
			msgs[i].msg_hdr.msg_iov = &iov[i];
			msgs[i].msg_hdr.msg_iovlen = 1;
		}
		int done;
		do
			done = sendmmsg(sock, msgs, static_cast<unsigned>(n), 0);
		while (done < 0 && errno == EINTR);
		if (done <= 0)
			break;
		for (int i = 0; stamps && i < done; i++)
			stamps[sent + i] = first + i;
		sent += done;
		if (done < n)
			break;
	}
	return sent;
}

/* Reads the waiting replies with our identifier and hands each to visit. The
 * loop ends when a visit closed the shared socket it reads: the descriptor
 * number may already belong to something else. */
template <typename Visit>
int recv_replies(int sock, Visit visit)
{
	bool clock_ok;
	const int64_t now_us = monotonic_us(clock_ok);
	const bool shared = sock == g_ping_sock.ufd.fd;
	const unsigned generation = g_ping_sock.generation;
	int count = 0;
	for (int i = 0; i < PING_RECV_PER_WAKE; i++) {
		uint8_t buf[k_ip_max_header + PING_REQUEST_LEN];
		const ssize_t n = recv(sock, buf, sizeof(buf), 0);
		if (n < 0)
			break;
		ping_reply r{};
		if (!ping_parse_reply(buf, static_cast<size_t>(n), ping_ident(), &r))
			continue;
		/* a stamp moved forward to stay unique may lie a microsecond or two
		 * ahead of the reading */
		const int64_t elapsed = clock_ok ? std::max(now_us - r.sent_us, int64_t{0}) : 0;
		const double rtt = static_cast<double>(elapsed) / 1000.0;
		visit(r, rtt);
		count++;
		if (shared && (g_ping_sock.generation != generation || g_ping_sock.ufd.fd != sock))
			break;
	}
	errno = 0;
	return count;
}

void ping_sock_cb(uloop_fd *u, unsigned int events) noexcept;

/* closed, with an empty list */
ping_sock closed_sock()
{
	ping_sock s{};
	s.ufd.fd = -1;
	s.ufd.cb = ping_sock_cb;
	s.query_list.next = s.query_list.prev = &g_ping_sock.query_list;
	return s;
}

} // namespace

struct ping_sock g_ping_sock = closed_sock();

namespace
{

/* Opens the shared socket unless a run holds it already. */
[[nodiscard]] int sock_wait()
{
	static constexpr const char *tag = "sock_wait";
	if (g_ping_sock.ufd.fd >= 0)
		return LV_OK;
	const int sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
	if (sock < 0) {
		LV_ERR_T(tag, "Failed to create socket: %s", strerror(errno));
		return LV_FAIL;
	}
	/* only echo replies wake us; a failure just lets the rest through */
	icmp_filter filter{};
	filter.data = ~(1u << ICMP_ECHOREPLY);
	(void)setsockopt(sock, SOL_RAW, ICMP_FILTER, &filter, sizeof(filter));
	LV_DBG(tag, "ICMP socket created");
	g_ping_sock.ufd.fd = sock;
	uloop_fd_add(&g_ping_sock.ufd, ULOOP_READ | ULOOP_BLOCKING); /* non-blocking already */
	return LV_OK;
}

void sock_release()
{
	if (g_ping_sock.refs > 0)
		g_ping_sock.refs--;
	if (g_ping_sock.refs > 0 || g_ping_sock.ufd.fd < 0)
		return;
	uloop_fd_delete(&g_ping_sock.ufd);
	close(g_ping_sock.ufd.fd);
	g_ping_sock.ufd.fd = -1;
	g_ping_sock.generation++;
}

/* Gives the run's reference back, once. */
void run_release(PING_QUERY *q)
{
	if (!q->holds_ref)
		return;
	q->holds_ref = false;
	sock_release();
}

void register_query(PING_QUERY *q)
{
	if (++g_ping_sock.next_seq == 0)
		g_ping_sock.next_seq = 1;
	q->seq = g_ping_sock.next_seq;
	list_add_tail(&q->sock_node, &g_ping_sock.query_list);
	q->psock = &g_ping_sock;
}

void unregister_query(PING_QUERY *q)
{
	if (!q->psock)
		return;
	list_del_init(&q->sock_node);
	q->seq = 0;
	q->psock = nullptr;
}

/* The record whose callback runs; destroy clears it, so that an owner may
 * free its query from inside the callback. */
PING_QUERY *calling_back;

/* Calls cb; false when the record was destroyed meanwhile. */
bool call_back(PING_QUERY *q, query_cb cb)
{
	PING_QUERY *outer = calling_back;
	calling_back = q;
	if (cb)
		cb(&q->head);
	const bool alive = calling_back == q;
	calling_back = outer;
	return alive;
}

void ping_timeout_cb(uloop_timeout *t) noexcept
{
	PING_QUERY *q = LV_CONTAINER_OF(t, PING_QUERY, timer);
	ping_stats_timeout();
	if (!call_back(q, q->head.on_timeout))
		return;
	run_release(q);
	q->head.running = false;
}

PING_QUERY *find_by_seq(uint16_t seq)
{
	PING_QUERY *q;
	list_for_each_entry(q, &g_ping_sock.query_list, sock_node)
	{
		if (q->seq == seq)
			return q;
	}
	return nullptr;
}

/* The index of the run's request with this stamp that has had no reply, or -1. */
int outstanding_request(const PING_QUERY *q, int64_t stamp)
{
	for (int i = 0; i < q->expected && i < PING_MAX_BURST; i++) {
		if (q->sent_us[i] == stamp && !(q->answered & (1u << i)))
			return i;
	}
	return -1;
}

void ping_reply_cb(const ping_reply &r, double rtt) noexcept
{
	PING_QUERY *q = find_by_seq(r.seq);
	if (!q || !q->head.running || r.sender != q->ping_target) {
		ping_stats_dropped();
		return;
	}
	const int idx = outstanding_request(q, r.sent_us);
	if (idx < 0 || rtt > q->timeout_ms) {
		ping_stats_dropped();
		return;
	}
	ping_stats_reply(rtt);
	q->answered |= 1u << idx;
	q->rtt_sum = q->received == 0 ? rtt : q->rtt_sum + rtt;
	q->received++;
	if (q->received < q->expected)
		return;
	run_release(q);
	uloop_timeout_cancel(&q->timer);
	if (call_back(q, q->head.on_response))
		q->head.running = false;
}

void ping_sock_cb(uloop_fd *u, unsigned int events) noexcept
{
	if (events & ULOOP_READ)
		(void)recv_replies(u->fd, ping_reply_cb);
}

/* Takes a set-up record off the socket's bookkeeping, keeping heap_self. */
void release(PING_QUERY *q)
{
	ping_query_cancel(&q->head);
	unregister_query(q);
}

} // namespace

bool ping_parse_reply(const uint8_t *data, size_t len, uint16_t id, ping_reply *out)
{
	if (!data || len < static_cast<size_t>(k_ip_min_header))
		return false;
	const size_t ihl = static_cast<size_t>(data[0] & 0x0F) * 4;
	if ((data[0] >> 4) != 4 || ihl < static_cast<size_t>(k_ip_min_header) ||
	    len < ihl + PING_REQUEST_LEN)
		return false;
	const uint8_t *icmp = data + ihl;
	if (icmp[0] != k_echo_reply || get_be16(icmp + 4) != id)
		return false;
	int64_t sec, usec;
	memcpy(&sec, icmp + 8, 8);
	memcpy(&usec, icmp + 16, 8);
	/* not a stamp of ours (and would overflow) */
	if (sec < 0 || sec > INT64_MAX / k_us_per_s - 1 || usec < 0 || usec >= k_us_per_s)
		return false;
	memcpy(&out->sender, data + 12, 4);
	out->seq = get_be16(icmp + 6);
	out->sent_us = sec * k_us_per_s + usec;
	return true;
}

uint16_t ping_ident(void)
{
	if (!g_pid_taken) {
		g_ping_pid = static_cast<uint16_t>(getpid() & 0xFFFF);
		g_pid_taken = true;
	}
	return g_ping_pid;
}

LV_EXPORT int ping_send(int sock, const struct sockaddr_in *address, uint16_t seq, int count)
{
	return address ? send_burst(sock, address, seq, count, nullptr) : 0;
}

LV_EXPORT int ping_recv(int sock, ping_reply_handler handler)
{
	return recv_replies(sock, [handler](const ping_reply &r, double rtt) {
		if (handler)
			handler(r.sender, r.seq, rtt);
	});
}

LV_EXPORT void ping_query_init(PING_QUERY *q, query_cb on_response, query_cb on_timeout)
{
	/* set up before: clearing a record that is registered or on the loop would
	 * break the lists */
	void *heap_self = nullptr;
	if (q->head.send == ping_query_send) {
		heap_self = q->head.heap_self;
		release(q);
	}
	*q = PING_QUERY{};
	q->head.reset = ping_query_reset;
	q->head.send = ping_query_send;
	q->head.cancel = ping_query_cancel;
	q->head.destroy = ping_query_destroy;
	q->head.on_response = on_response;
	q->head.on_timeout = on_timeout;
	q->head.heap_self = heap_self;
	q->expected = -1;
	q->rtt_sum = -1.0;
	register_query(q);
	q->packets = PING_PACKETS;
	q->timeout_ms = PING_TIMEOUT_MS;
	q->timer.cb = ping_timeout_cb;
	LV_DBG("ping_query_init", "PING_QUERY initialized: %p", static_cast<void *>(q));
}

LV_EXPORT PING_QUERY *ping_query_alloc(query_cb on_response, query_cb on_timeout)
{
	auto *q = new (std::nothrow) PING_QUERY{};
	if (!q) {
		LV_ERR_T("ping_query_alloc", "Failed to allocate PING_QUERY: %s", strerror(ENOMEM));
		return nullptr;
	}
	ping_query_init(q, on_response, on_timeout);
	q->head.heap_self = q;
	LV_DBG("ping_query_alloc", "PING_QUERY allocated: %p", static_cast<void *>(q));
	return q;
}

LV_EXPORT int ping_query_send(QUERY *query, const void *argument)
{
	static constexpr const char *tag = "ping_query_send";
	PING_QUERY *q = ping_of(query);
	if (q->head.running) {
		LV_DBG(tag, "Query canceled: the PING_QUERY (%p) used is busy",
		       static_cast<void *>(q));
		return 0;
	}
	if (!argument)
		return LV_FAIL;
	if (!q->psock)
		register_query(q);
	if (sock_wait() != LV_OK)
		return LV_FAIL;
	g_ping_sock.refs++;
	q->holds_ref = true;

	memcpy(&q->ping_target, argument, sizeof(q->ping_target));
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = q->ping_target;
	const int count = std::min(q->packets, int{PING_MAX_BURST});
	errno = count > 0 ? 0 : EINVAL;
	const int sent = send_burst(g_ping_sock.ufd.fd, &to, q->seq, count, q->sent_us);
	ping_stats_sent(sent);
	if (sent == 0) {
		const int err = errno;
		LV_ERR_T(tag, "Failed to send ICMP packets: %s", strerror(err));
		run_release(q);
		return LV_FAIL;
	}
	if (sent < q->packets)
		LV_DBG(tag, "Only %d of %d packets sent successfully", sent, q->packets);
	q->head.running = true;
	q->expected = sent;
	q->received = 0;
	q->rtt_sum = -1.0;
	q->answered = 0;
	uloop_timeout_set(&q->timer, q->timeout_ms);
	return sent;
}

LV_EXPORT void ping_query_cancel(QUERY *query)
{
	PING_QUERY *q = ping_of(query);
	if (!q->head.running)
		return;
	uloop_timeout_cancel(&q->timer);
	run_release(q);
	q->head.running = false;
	LV_DBG("ping_query_cancel", "The PING_QUERY was canceled: %p", static_cast<void *>(q));
}

LV_EXPORT int ping_query_reset(QUERY *query)
{
	PING_QUERY *q = ping_of(query);
	if (!q->head.running)
		return 0;
	run_release(q);
	uloop_timeout_cancel(&q->timer);
	q->head.running = false;
	q->expected = -1;
	q->received = 0;
	q->rtt_sum = -1.0;
	LV_DBG("ping_query_reset", "PING_QUERY (re)set: %p", static_cast<void *>(q));
	return 0;
}

LV_EXPORT void ping_query_destroy(QUERY *query)
{
	static constexpr const char *tag = "ping_query_destroy";
	if (!query)
		return;
	PING_QUERY *q = ping_of(query);
	if (calling_back == q)
		calling_back = nullptr;
	release(q);

	char self[32];
	snprintf(self, sizeof(self), "%p", static_cast<void *>(q));
	if (q->head.heap_self == q) {
		delete q;
		LV_DBG(tag, "PING_QUERY freed: %s", self);
	}
	LV_DBG(tag, "PING_QUERY destroyed: %s", self);
}
