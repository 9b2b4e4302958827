#include "sysinfo/find_attr.h"

#include <cstdarg>
#include <cstring>

extern "C" {
#include <libubox/blobmsg.h>
}

#include "core/log.h"

namespace
{

/* The member's name, or null when it carries no complete blobmsg name header
 * inside its own length (such a member can never match). */
const char *member_name(const struct blob_attr *m, size_t *namelen) noexcept
{
	/* raw length by hand: a corrupt one below the header size must not wrap */
	size_t raw = blob_raw_len(m);
	if (!blob_is_extended(m) || raw < sizeof(struct blob_attr) + sizeof(struct blobmsg_hdr))
		return nullptr;
	const auto *hdr = static_cast<const struct blobmsg_hdr *>(blob_data(m));
	size_t len = be16_to_cpu(hdr->namelen);
	if (static_cast<size_t>(blobmsg_hdrlen(static_cast<unsigned int>(len))) >
	    raw - sizeof(struct blob_attr))
		return nullptr;
	*namelen = len;
	return reinterpret_cast<const char *>(hdr->name);
}

struct blob_attr *find_member(struct blob_attr *table, const char *name) noexcept
{
	size_t want = strlen(name);
	auto *pos = static_cast<char *>(blobmsg_data(table));
	size_t rem = blobmsg_data_len(table);
	while (rem >= sizeof(struct blob_attr)) {
		auto *m = reinterpret_cast<struct blob_attr *>(pos);
		size_t pad = blob_pad_len(m);
		if (pad > rem || pad < sizeof(struct blob_attr))
			break;
		size_t len = 0;
		const char *mname = member_name(m, &len);
		if (mname && len == want && memcmp(mname, name, want) == 0)
			return m;
		pos += pad;
		rem -= pad;
	}
	return nullptr;
}

} // namespace

LV_EXPORT struct blob_attr *util_find_attr(struct blob_attr *attr, int type, ...)
{
	va_list ap;
	va_start(ap, type);
	struct blob_attr *cur = attr;
	int step = 0;
	for (const char *name; (name = va_arg(ap, const char *));) {
		step++;
		struct blob_attr *next = cur ? find_member(cur, name) : nullptr;
		if (!next) {
			LV_ERR("%dth attr(%s) not found", step, name);
			va_end(ap);
			return nullptr;
		}
		cur = next;
	}
	va_end(ap);
	if (!cur || blobmsg_type(cur) != type)
		return nullptr;
	/* the attribute may come from the bus: hand out only one whose payload
	 * fits its type (a string with its NUL, an int of its size) */
	if (step > 0 && !blobmsg_check_attr(cur, true))
		return nullptr;
	return cur;
}
