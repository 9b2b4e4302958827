/* Encoding and strict parsing of our TIPC layer's datagrams. */
#include "tipc_wire.h"

#include <string.h>

static const uint8_t tipc_magic[4] = {'L', 'V', 'T', 'P'};

static void put32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}

static uint32_t get32(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

size_t tipc_wire_encode(const struct tipc_wire_state *st, uint8_t *buf)
{
	unsigned count = st->count > TIPC_WIRE_MAX_SERVICES ? TIPC_WIRE_MAX_SERVICES : st->count;

	memcpy(buf, tipc_magic, sizeof(tipc_magic));
	buf[4] = TIPC_WIRE_VERSION;
	buf[5] = st->flags;
	buf[6] = (uint8_t)count;
	buf[7] = 0;
	put32(buf + 8, st->incarnation);
	put32(buf + 12, st->seq);
	put32(buf + 16, st->hold_ms);
	memset(buf + 20, 0, TIPC_WIRE_ID_LEN);
	memcpy(buf + 20, st->id, strnlen(st->id, TIPC_WIRE_ID_LEN));
	for (unsigned i = 0; i < count; i++) {
		uint8_t *s = buf + TIPC_WIRE_HEADER + 12 * i;
		put32(s, st->services[i].type);
		put32(s + 4, st->services[i].lower);
		put32(s + 8, st->services[i].upper);
	}
	return TIPC_WIRE_HEADER + 12 * (size_t)count;
}

/* The identity is printable text followed only by NUL padding. */
static int decode_id(const uint8_t *p, char *id)
{
	size_t n = 0;

	while (n < TIPC_WIRE_ID_LEN && p[n])
		n++;
	for (size_t i = 0; i < n; i++)
		if (p[i] < 0x21 || p[i] > 0x7e)
			return -1;
	for (size_t i = n; i < TIPC_WIRE_ID_LEN; i++)
		if (p[i])
			return -1;
	memcpy(id, p, n);
	id[n] = '\0';
	return 0;
}

int tipc_wire_decode(const uint8_t *buf, size_t len, struct tipc_wire_state *st)
{
	if (len < TIPC_WIRE_HEADER || memcmp(buf, tipc_magic, sizeof(tipc_magic)) != 0 ||
	    buf[4] != TIPC_WIRE_VERSION)
		return -1;
	unsigned count = buf[6];
	if (count > TIPC_WIRE_MAX_SERVICES || len != TIPC_WIRE_HEADER + 12 * (size_t)count)
		return -1;
	memset(st, 0, sizeof(*st));
	if (decode_id(buf + 20, st->id) != 0)
		return -1;
	st->flags = buf[5];
	st->count = (uint8_t)count;
	st->incarnation = get32(buf + 8);
	st->seq = get32(buf + 12);
	st->hold_ms = get32(buf + 16);
	for (unsigned i = 0; i < count; i++) {
		const uint8_t *s = buf + TIPC_WIRE_HEADER + 12 * i;
		struct tipc_wire_service *svc = &st->services[i];
		svc->type = get32(s);
		svc->lower = get32(s + 4);
		svc->upper = get32(s + 8);
		if (svc->lower > svc->upper)
			return -1;
	}
	return 0;
}
