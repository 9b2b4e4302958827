#pragma once

#include <netinet/in.h>
#include <stdint.h>

extern "C" {
#include <libubox/list.h>
#include <libubox/uloop.h>
}

#include "core/export.h"
#include "probe/query.h"

/* Asynchronous ICMP echo probe. One send puts a burst of `packets` echo
 * requests to one IPv4 address and waits at most timeout_ms; on_response comes
 * when every request had its reply, on_timeout when the time ran out first.
 *
 * All records share one raw ICMP socket, open while at least one of them runs.
 * Every record owns a 16-bit sequence number that tags the requests of its
 * runs. A reply counts only when it comes from the address pinged, carries our
 * identifier, the record's sequence number and the send stamp of a request of
 * the current run that has had no reply yet: forged, stale and duplicate
 * replies are dropped. Stamps and RTTs are on the monotonic clock. */

enum : int {
	PING_PACKETS = 2,       /* requests per run, by default */
	PING_TIMEOUT_MS = 4000, /* time limit of a run, by default */
	PING_MAX_BURST = 16,    /* requests of one run that can be told apart */
	PING_REQUEST_LEN = 24,  /* ICMP header and two 64-bit time fields */
	PING_RECV_PER_WAKE =
	        64, /* datagrams read per readiness, so a flood cannot stall the loop */
};

struct ping_sock;

struct PING_QUERY {
	struct QUERY head;       /* must stay first */
	int expected;            /* requests sent in the current run; -1 after a reset */
	int received;            /* replies counted in the current run */
	double rtt_sum;          /* ms; -1.0 while none is counted */
	struct ping_sock *psock; /* set while registered */
	struct list_head sock_node;
	uint16_t seq; /* never 0 while registered */
	int packets;
	int timeout_ms;
	uint32_t ping_target; /* network order */
	struct uloop_timeout timer;
	/* the run's requests: their send stamps (monotonic microseconds, unique in
	 * the process) and which of them have had a reply */
	int64_t sent_us[PING_MAX_BURST];
	uint32_t answered;
	bool holds_ref; /* the run holds a reference on the shared socket */
};

/* The one raw socket of the process. */
struct ping_sock {
	struct uloop_fd ufd; /* fd -1 while closed */
	uint16_t next_seq;   /* last sequence number handed out */
	uint16_t refs;       /* runs holding the socket */
	struct list_head query_list;
	unsigned generation; /* counts the closes: a read loop notices its socket went */
};

extern struct ping_sock g_ping_sock;

/* Handler of ping_recv: sender (network order), sequence number, RTT in ms. */
typedef void (*ping_reply_handler)(uint32_t sender, int seq, double rtt_ms);

LV_EXPORT struct PING_QUERY *ping_query_alloc(query_cb on_response, query_cb on_timeout);
/* Sets up a record embedded in its owner; one already set up is released
 * first. */
LV_EXPORT void ping_query_init(struct PING_QUERY *query, query_cb on_response, query_cb on_timeout);
/* argument: const uint32_t *, the IPv4 address in network order. Requests
 * sent (1 or more) when a run started; 0 when busy; -1 on failure. */
LV_EXPORT int ping_query_send(struct QUERY *query, const void *argument);
LV_EXPORT void ping_query_cancel(struct QUERY *query);
LV_EXPORT int ping_query_reset(struct QUERY *query);
LV_EXPORT void ping_query_destroy(struct QUERY *query);

/* Sends count echo requests with this sequence number; the number sent
 * (stops at the first failed sendto, errno then tells why). */
LV_EXPORT int ping_send(int sock, const struct sockaddr_in *address, uint16_t seq, int count);
/* Reads the echo replies waiting on sock that carry our identifier and hands
 * each to handler (when given); the number handed. */
LV_EXPORT int ping_recv(int sock, ping_reply_handler handler);

/* Internals, visible for tests. */

/* One echo reply as read from the raw socket. */
struct ping_reply {
	uint32_t sender; /* network order */
	uint16_t seq;
	int64_t sent_us; /* the echoed stamp */
};
/* Checks one datagram (an IPv4 header of the length it states, then the echo
 * reply): true and *out filled when it is an echo reply with identifier id. */
[[nodiscard]] bool ping_parse_reply(const uint8_t *data, size_t len, uint16_t id,
                                    struct ping_reply *out);
/* The identifier of our requests (the process id cut to 16 bits). */
uint16_t ping_ident(void);
