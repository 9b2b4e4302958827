/* Arbitrary bytes as a datagram of our TIPC layer: the parser stays inside
 * them and whatever it accepts encodes back to the same bytes. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/tipc/tipc_wire.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct tipc_wire_state st;
	uint8_t again[TIPC_WIRE_MAX];

	if (tipc_wire_decode(data, size, &st) != 0)
		return 0;
	/* the reserved byte is not kept */
	if (tipc_wire_encode(&st, again) != size || memcmp(again, data, 7) != 0 ||
	    memcmp(again + 8, data + 8, size - 8) != 0)
		abort();
	return 0;
}
