#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/export.h"

/* A small DNS client codec over UDP: builds and sends a type A query, parses
 * an answer into a list of records, picks a nameserver from /etc/resolv.conf.
 * It keeps no state, never logs, and reports failures by a negative errno
 * result or by errno. The caller owns the socket (UDP, non-blocking for
 * receiving). */

enum : int {
	DNS_RECV_BUF = 2960, /* receive area */
	DNS_NAME_BUF = 256,  /* every decoded name or address text */
	DNS_NAME_MAX = 255,  /* longest host name accepted for a query */
	DNS_PORT = 53,
};

/* One parsed resource record. Only the data string of the record's type is
 * set (null when no memory was left for it); every string is a separate
 * allocation owned by the record. */
struct dns_answer {
	struct dns_answer *rr_next;
	uint32_t rr_ttl;
	char *rr_name;  /* owner name, dotted, no trailing dot */
	char *rr_a;     /* "%u.%u.%u.%u" */
	char *rr_aaaa;  /* inet_ntop text */
	char *rr_cname; /* dotted */
	char *rr_ns;    /* dotted */
};

/* Sends a query for the IPv4 address of name to server, always to port 53.
 * 0 when sent; -EINVAL for a bad socket, a missing or malformed name (an empty
 * label or one over 63 characters) or a missing or too short address;
 * -ENAMETOOLONG for a name over 255 characters; -ENOSYS for an IPv6 server;
 * -EFAULT for any other address family; -errno when sendto fails before
 * anything went out. errno is set to the positive value. */
LV_EXPORT int VdDns_SendRequest(int sock, const char *name, const struct sockaddr *server,
                                socklen_t len);

/* Builds the query with the given ID and sends it to server's address on port
 * 53. 0 when sent (EAGAIN, and a failure after part of it went out, count as
 * sent), else -errno (-1 when errno is 0), or -EINVAL for a malformed name. */
LV_EXPORT int dns_build_and_send(int sock, const char *name, const struct sockaddr_in *server,
                                 uint16_t id);

/* Drains the socket and parses its first datagram: the answer records, and
 * with all_sections the authority and additional records after them, in
 * message order. Null when nothing usable was found; errno then tells why:
 * EINVAL bad socket, 0 nothing pending, recvfrom's errno on a receive error,
 * the RCODE's errno (FORMERR ENOEXEC, SERVFAIL EBUSY, NXDOMAIN ENXIO, ...),
 * EBADMSG for a message shorter than its header or one that breaks the parse
 * bounds (nothing of such a message is returned), unchanged when the message
 * held no A, NS, CNAME or AAAA record. from (may be null) gets the sender of
 * the last datagram read. */
LV_EXPORT struct dns_answer *VdDns_RecvAndResolve(int sock, struct sockaddr *from,
                                                  bool all_sections);

/* Frees a result list with all its strings. 0, or -EINVAL (errno EINVAL) for
 * a null list. */
LV_EXPORT int VdDns_FreeResult(struct dns_answer *list);

/* Fills out (room for an IPv6 address) with the index-th usable nameserver of
 * /etc/resolv.conf, port 53. 0, or -EINVAL (null out, negative index, or the
 * file is no regular file), -errno of the open, -ENOENT (no usable line at or
 * after index), -EIO (the last candidate does not convert); errno is set to
 * the positive value. */
LV_EXPORT int VdDns_GetDefaultServer(struct sockaddr *out, int index, bool ipv4_only);

/* Parses count records of message[0, length) starting at position and
 * returns the bytes they occupy; *list gets the records of a known type (A,
 * NS, CNAME, AAAA) in order, or null. -1 with errno EBADMSG when a record
 * breaks the bounds, or ENOMEM when not even the first record could be
 * allocated; *list is then null. */
LV_EXPORT int dns_parse_records(const uint8_t *message, size_t length, size_t position, int count,
                                struct dns_answer **list);

/* Decodes the possibly compressed name at message[position] into output
 * (DNS_NAME_BUF bytes, dotted, no leading or trailing dot). With first false
 * the name continues the one output holds: its labels are appended, each
 * after a '.'. Returns the bytes the name occupies at position, or -1 with
 * errno EBADMSG when it runs past length, a pointer does not point back
 * before the previous jump, the hop limit is exceeded or the text would not
 * fit output (output then holds what it held before, an empty text when
 * first is true), or EINVAL for a null argument or, with first false, an
 * output without its terminating zero. */
LV_EXPORT int dns_read_name(const uint8_t *message, size_t length, size_t position, char *output,
                            bool first);

/* What a response must match to count as the answer to one query. */
struct dns_expect {
	struct sockaddr_in server; /* address asked; the answer must come from it, port 53 */
	uint16_t id;               /* transaction ID of the query */
	const char *name;          /* the one question: name (any case), type A, class IN */
};

#ifdef __cplusplus
/* Used by the probe (not exported). */

/* As VdDns_SendRequest, and stores the transaction ID of the sent query in
 * *id (when id is not null), so the caller can tell its answer. */
[[nodiscard]] int dns_send_query(int sock, const char *name, const struct sockaddr *server,
                                 socklen_t len, uint16_t *id);

/* Reads the pending datagrams one by one and drops every one that is not a
 * response from expect->server port 53 carrying expect's ID and question.
 * The first one that is gets parsed as VdDns_RecvAndResolve would, *matched
 * is set to 1 and the list returned (null with errno as above when unusable);
 * the datagrams after it stay queued. A receive error other than
 * EAGAIN also sets *matched to 1 (null, errno from recvfrom). When no
 * datagram matched, *matched is 0 and the result null: keep waiting.
 * *dropped (when given) gets the number of datagrams dropped. */
struct dns_answer *dns_recv_answer(int sock, const struct dns_expect *expect, bool all_sections,
                                   int *matched, int *dropped = nullptr);

/* Internal entry points, for tests and the fuzz target. */

/* The parse of one received message as VdDns_RecvAndResolve does it. */
struct dns_answer *dns_parse_message(const uint8_t *message, size_t length, bool all_sections);
/* Whether a message from src is the answer expect describes. */
bool dns_answers_query(const uint8_t *message, size_t length, const struct sockaddr_storage *src,
                       socklen_t srclen, const struct dns_expect *expect);
/* VdDns_GetDefaultServer on another file. */
int dns_default_server_from(const char *path, struct sockaddr *out, int index, bool ipv4_only);
#endif
