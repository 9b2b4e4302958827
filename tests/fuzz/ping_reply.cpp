/* Echo-reply parsing on arbitrary bytes, as a raw ICMP socket hands them over. */
#include <cstddef>
#include <cstdint>

#include "probe/ping_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	/* the identifier the datagram carries, so the rest of the parse is reached */
	const uint16_t id =
	        size > 25 ? static_cast<uint16_t>(data[size - 2] << 8 | data[size - 1]) : 0;
	ping_reply r{};
	if (ping_parse_reply(data, size, id, &r) && r.sent_us < 0)
		__builtin_trap();
	return 0;
}
