/* Datagrams between sync daemons: "LVSY" followed by one blobmsg table (the
 * bus's own binary format, so message parameters keep their types end to end).
 *   hello: "t" "hello", "id", "role", "mac", "model"  (broadcast every second)
 *   msg:   "t" "msg", "id" (sender), "seq", "opcode", "params" (table)
 *   reply: "t" "reply", "id" (answering node), "seq", "status", "data" (table, optional)
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
#include <libubox/blobmsg.h>
}

namespace syncd
{

constexpr size_t k_wire_max = 8192; /* the largest datagram sent or taken */
constexpr size_t k_text_max = 64;   /* role, mac and model texts */

enum class kind { hello, msg, reply };

struct datagram {
	kind type = kind::hello;
	std::string id, role, mac, model, opcode;
	uint32_t seq = 0;
	int32_t status = 0;
	const blob_attr *params = nullptr; /* into the parsed bytes; may be null */
	const blob_attr *data = nullptr;
};

/* Each fills b (re-initialised) and returns false when it would exceed k_wire_max. */
bool wire_hello(blob_buf &b, const std::string &id, const std::string &role, const std::string &mac,
                const std::string &model);
bool wire_msg(blob_buf &b, const std::string &id, uint32_t seq, const std::string &opcode,
              const blob_attr *params);
bool wire_reply(blob_buf &b, const std::string &id, uint32_t seq, int32_t status,
                const blob_attr *data);
/* The bytes to send for a buffer filled above. */
std::string wire_bytes(const blob_buf &b);

/* Parses a datagram (buf must stay alive while out is used, 4-byte aligned).
 * False for anything malformed: wrong magic, lengths that do not match, an
 * invalid blobmsg, a missing member, text with control characters. */
bool wire_parse(const void *buf, size_t len, datagram &out);

} // namespace syncd
