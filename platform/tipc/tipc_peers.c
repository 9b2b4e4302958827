/* The other nodes heard on the LAN: one entry per node with its latest state.
 * A node is known by its identity, or by its address when it has none. */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tipc_internal.h"

/* a mesh has a few nodes; a flood of made-up identities must not grow us */
#define TIPC_MAX_PEERS 512

struct tipc_peer {
	struct tipc_peer *next;
	struct tipc_wire_state st;
	uint32_t addr;
	int64_t expires_ms;
};

static struct tipc_peer *peers;
static unsigned npeers;

int64_t tipc_now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static bool same_node(const struct tipc_peer *p, const struct tipc_wire_state *st, uint32_t addr)
{
	if (p->st.id[0] || st->id[0])
		return strcmp(p->st.id, st->id) == 0;
	return p->addr == addr;
}

static bool same_services(const struct tipc_wire_state *a, const struct tipc_wire_state *b)
{
	return a->count == b->count &&
	       memcmp(a->services, b->services, a->count * sizeof(a->services[0])) == 0;
}

/* Newer: another incarnation (the node restarted) or a later sequence number. */
static bool newer(const struct tipc_wire_state *old, const struct tipc_wire_state *st)
{
	return old->incarnation != st->incarnation || (int32_t)(st->seq - old->seq) > 0;
}

bool tipc_peers_update(const struct tipc_wire_state *st, uint32_t addr, int64_t now_ms)
{
	struct tipc_peer *p = peers;
	uint32_t hold = st->hold_ms > 10 * TIPC_HOLD_MS ? 10 * TIPC_HOLD_MS : st->hold_ms;

	while (p && !same_node(p, st, addr))
		p = p->next;
	if (!p) {
		if (npeers >= TIPC_MAX_PEERS || !(p = calloc(1, sizeof(*p))))
			return false;
		p->next = peers;
		peers = p;
		npeers++;
		p->st = *st;
		p->addr = addr;
		p->expires_ms = now_ms + hold;
		return st->count > 0;
	}
	if (!newer(&p->st, st))
		return false;
	bool changed = !same_services(&p->st, st);
	p->st = *st;
	p->addr = addr;
	p->expires_ms = now_ms + hold;
	return changed;
}

bool tipc_peers_expire(int64_t now_ms)
{
	bool changed = false;

	for (struct tipc_peer **pp = &peers; *pp;) {
		struct tipc_peer *p = *pp;
		if (p->expires_ms > now_ms) {
			pp = &p->next;
			continue;
		}
		changed |= p->st.count > 0;
		*pp = p->next;
		npeers--;
		free(p);
	}
	return changed;
}

int64_t tipc_peers_next_expiry(void)
{
	int64_t next = -1;

	for (struct tipc_peer *p = peers; p; p = p->next)
		if (next < 0 || p->expires_ms < next)
			next = p->expires_ms;
	return next;
}

bool tipc_peers_publish(uint32_t type)
{
	for (struct tipc_peer *p = peers; p; p = p->next)
		for (unsigned i = 0; i < p->st.count; i++)
			if (p->st.services[i].type == type)
				return true;
	return false;
}

bool tipc_peers_heard(const char *id)
{
	for (struct tipc_peer *p = peers; p; p = p->next)
		if (p->st.id[0] && strcmp(p->st.id, id) == 0)
			return true;
	return false;
}
