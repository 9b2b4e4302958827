/*
 * Builds and checks the datagrams that the daemons exchange. The three builders fill a caller's
 * blob_buf and report whether the result fits; wire_bytes then puts the magic in front to give the
 * bytes to send. On receipt, wire_parse checks the framing, then the whole attribute tree, then
 * the members required for each kind, and fills a datagram whose params and data point into the
 * received bytes. No state is kept between calls.
 */
#include "sync_wire.h"

#include <cstring>

namespace syncd
{
namespace
{

// Four bytes long, so the blob after it stays 4-byte aligned when the buffer itself is.
constexpr char k_magic[4] = {'L', 'V', 'S', 'Y'};

// Indexes into k_policy and into the table wire_parse fills, so both orders must agree.
enum { W_T, W_ID, W_ROLE, W_MAC, W_MODEL, W_SEQ, W_OPCODE, W_PARAMS, W_STATUS, W_DATA, W_MAX };
const blobmsg_policy k_policy[W_MAX] = {
        {.name = "t", .type = BLOBMSG_TYPE_STRING},
        {.name = "id", .type = BLOBMSG_TYPE_STRING},
        {.name = "role", .type = BLOBMSG_TYPE_STRING},
        {.name = "mac", .type = BLOBMSG_TYPE_STRING},
        {.name = "model", .type = BLOBMSG_TYPE_STRING},
        {.name = "seq", .type = BLOBMSG_TYPE_INT32},
        {.name = "opcode", .type = BLOBMSG_TYPE_STRING},
        {.name = "params", .type = BLOBMSG_TYPE_TABLE},
        {.name = "status", .type = BLOBMSG_TYPE_INT32},
        {.name = "data", .type = BLOBMSG_TYPE_TABLE},
};

bool fits(const blob_buf &b)
{
	// The magic counts towards the limit, leaving 8188 of the 8192 bytes for the padded blob.
	return sizeof(k_magic) + blob_pad_len(b.head) <= k_wire_max;
}

/* Printable text of bounded length, or nothing. */
bool text(blob_attr *a, std::string &out, size_t max)
{
	if (!a)
		return false;
	const char *s = blobmsg_get_string(a);
	size_t n = strlen(s);
	if (n > max)
		return false;
	// The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be negative
	// and be refused as control characters.
	for (size_t i = 0; i < n; i++)
		if (static_cast<unsigned char>(s[i]) < 0x20 || s[i] == 0x7f)
			return false;
	out.assign(s, n);
	return true;
}

/* Every attribute of a list (and of the tables and arrays inside it) lies
 * within its container and has a valid blobmsg form; nothing trails. */
bool valid_list(const blob_attr *first, size_t len, bool names, int depth)
{
	const blob_attr *cur;
	size_t rem = len;

	// Bounds the recursion on nested input: the top list is depth 0, and a list at depth 17 is
	// refused.
	if (depth > 16)
		return false;
	__blob_for_each_attr(cur, first, rem)
	{
		// Members of a table must have names, elements of an array need not; names says which kind
		// of container this is.
		if (!blobmsg_check_attr_len(cur, names, rem))
			return false;
		int type = blobmsg_type(cur);
		if ((type == BLOBMSG_TYPE_TABLE || type == BLOBMSG_TYPE_ARRAY) &&
		    !valid_list(static_cast<const blob_attr *>(blobmsg_data(cur)),
		                blobmsg_data_len(cur), type == BLOBMSG_TYPE_TABLE, depth + 1))
			return false;
	}
	// The loop stops early at an attribute that does not fit, so leftover bytes, even 2 of them,
	// mean the list is malformed.
	return rem == 0;
}

} // namespace

bool wire_hello(blob_buf &b, const std::string &id, const std::string &role, const std::string &mac,
                const std::string &model)
{
	blob_buf_init(&b, 0);
	blobmsg_add_string(&b, "t", "hello");
	blobmsg_add_string(&b, "id", id.c_str());
	blobmsg_add_string(&b, "role", role.c_str());
	blobmsg_add_string(&b, "mac", mac.c_str());
	blobmsg_add_string(&b, "model", model.c_str());
	return fits(b);
}

bool wire_msg(blob_buf &b, const std::string &id, uint32_t seq, const std::string &opcode,
              const blob_attr *params)
{
	blob_buf_init(&b, 0);
	blobmsg_add_string(&b, "t", "msg");
	blobmsg_add_string(&b, "id", id.c_str());
	blobmsg_add_u32(&b, "seq", seq);
	blobmsg_add_string(&b, "opcode", opcode.c_str());
	// The table is written even without parameters, so it is then empty on the wire.
	void *t = blobmsg_open_table(&b, "params");
	if (params)
		blob_put_raw(&b, blobmsg_data(params),
		             static_cast<unsigned>(blobmsg_data_len(params)));
	blobmsg_close_table(&b, t);
	return fits(b);
}

bool wire_reply(blob_buf &b, const std::string &id, uint32_t seq, int32_t status,
                const blob_attr *data)
{
	blob_buf_init(&b, 0);
	blobmsg_add_string(&b, "t", "reply");
	blobmsg_add_string(&b, "id", id.c_str());
	blobmsg_add_u32(&b, "seq", seq);
	blobmsg_add_u32(&b, "status", static_cast<uint32_t>(status));
	// Unlike "params", "data" is left out when there is none, and the receiver sees null.
	if (data) {
		void *t = blobmsg_open_table(&b, "data");
		blob_put_raw(&b, blobmsg_data(data), static_cast<unsigned>(blobmsg_data_len(data)));
		blobmsg_close_table(&b, t);
	}
	return fits(b);
}

std::string wire_bytes(const blob_buf &b)
{
	std::string out(k_magic, sizeof(k_magic));
	out.append(reinterpret_cast<const char *>(b.head), blob_pad_len(b.head));
	return out;
}

// On false, out may already be partly filled and must not be used.
bool wire_parse(const void *buf, size_t len, datagram &out)
{
	const auto *bytes = static_cast<const uint8_t *>(buf);
	if (len < sizeof(k_magic) + sizeof(blob_attr) || len > k_wire_max ||
	    memcmp(bytes, k_magic, sizeof(k_magic)) != 0)
		return false;
	const auto *head = reinterpret_cast<const blob_attr *>(bytes + sizeof(k_magic));
	size_t rest = len - sizeof(k_magic);
	// The blob must fill the datagram exactly: 100 bytes leave a rest of 96, which the padded
	// length must equal. The second test catches a claimed length under the 4-byte header: 3 pads
	// to 4 and could equal rest, but blob_len then wraps to a huge value.
	if (blob_pad_len(head) != rest || blob_len(head) > rest - sizeof(blob_attr))
		return false;
	// Done before parsing because blobmsg_parse looks only at the top level, while params and data
	// are later copied and passed on whole.
	if (!valid_list(static_cast<const blob_attr *>(blob_data(head)), blob_len(head), true, 0))
		return false;
	blob_attr *tb[W_MAX];
	if (blobmsg_parse(k_policy, W_MAX, tb, blob_data(head),
	                  static_cast<unsigned>(blob_len(head))) != 0)
		return false;
	std::string t;
	if (!text(tb[W_T], t, 8) || !text(tb[W_ID], out.id, k_text_max) || out.id.empty())
		return false;
	if (t == "hello") {
		out.type = kind::hello;
		return text(tb[W_ROLE], out.role, k_text_max) &&
		       text(tb[W_MAC], out.mac, k_text_max) &&
		       text(tb[W_MODEL], out.model, k_text_max);
	}
	// Messages and replies need a number to be matched; a hello has none and has returned by now.
	if (!tb[W_SEQ])
		return false;
	out.seq = blobmsg_get_u32(tb[W_SEQ]);
	if (t == "msg") {
		out.type = kind::msg;
		out.params = tb[W_PARAMS];
		return text(tb[W_OPCODE], out.opcode, k_text_max);
	}
	if (t == "reply" && tb[W_STATUS]) {
		out.type = kind::reply;
		out.status = static_cast<int32_t>(blobmsg_get_u32(tb[W_STATUS]));
		out.data = tb[W_DATA];
		return true;
	}
	return false;
}

} // namespace syncd
