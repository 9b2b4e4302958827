/* Arbitrary bytes as a datagram between sync daemons: the parser stays inside
 * them, and what it accepts carries texts without control characters. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/syncd/sync_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<uint32_t> words(size / 4 + 1);
	memcpy(words.data(), data, size);
	syncd::datagram d;
	if (!syncd::wire_parse(words.data(), size, d))
		return 0;
	for (const std::string *s : {&d.id, &d.role, &d.mac, &d.model, &d.opcode})
		for (char c : *s)
			if (static_cast<unsigned char>(c) < 0x20)
				abort();
	/* a parsed message re-encodes */
	blob_buf b{};
	if (d.type == syncd::kind::msg)
		syncd::wire_msg(b, d.id, d.seq, d.opcode, d.params);
	else if (d.type == syncd::kind::reply)
		syncd::wire_reply(b, d.id, d.seq, d.status, d.data);
	blob_buf_free(&b);
	return 0;
}
