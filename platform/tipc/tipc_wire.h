/* Datagrams of our TIPC layer. Every node with the layer on broadcasts its
 * whole state (identity and published services) on the LAN: when a service is
 * added or withdrawn, once a second as a refresh, and when asked. A receiver
 * replaces what it knew of that node with each newer datagram and forgets the
 * node when no datagram came for `hold_ms`.
 *
 * Layout, integers in network byte order:
 *   0  "LVTP"           magic
 *   4  u8  version      1
 *   5  u8  flags        TIPC_WIRE_SOLICIT: receivers answer with their state
 *   6  u8  count        services that follow (at most TIPC_WIRE_MAX_SERVICES)
 *   7  u8  reserved     0
 *   8  u32 incarnation  random per start of the sender's layer
 *  12  u32 seq          grows by one per datagram of an incarnation
 *  16  u32 hold_ms      how long the state stays valid without a refresh
 *  20  40 bytes         the sender's device identity, NUL-padded (may be empty)
 *  60  count x 12 bytes type, lower, upper of each published service */
#ifndef LV_TIPC_WIRE_H
#define LV_TIPC_WIRE_H

#include <stddef.h>
#include <stdint.h>

#define TIPC_WIRE_VERSION      1
#define TIPC_WIRE_SOLICIT      0x01
#define TIPC_WIRE_MAX_SERVICES 16
#define TIPC_WIRE_ID_LEN       40
#define TIPC_WIRE_HEADER       60
#define TIPC_WIRE_MAX          (TIPC_WIRE_HEADER + 12 * TIPC_WIRE_MAX_SERVICES)

struct tipc_wire_service {
	uint32_t type;
	uint32_t lower;
	uint32_t upper;
};

struct tipc_wire_state {
	uint8_t flags;
	uint8_t count;
	uint32_t incarnation;
	uint32_t seq;
	uint32_t hold_ms;
	char id[TIPC_WIRE_ID_LEN + 1];
	struct tipc_wire_service services[TIPC_WIRE_MAX_SERVICES];
};

/* Writes st into buf (at least TIPC_WIRE_MAX bytes); returns the length. */
size_t tipc_wire_encode(const struct tipc_wire_state *st, uint8_t *buf);

/* Parses one datagram; 0 on success, -1 when it is not one of ours or is
 * malformed (wrong magic or version, length not matching count, an identity
 * with bytes after its end or with control characters, lower > upper). */
int tipc_wire_decode(const uint8_t *buf, size_t len, struct tipc_wire_state *st);

#endif
