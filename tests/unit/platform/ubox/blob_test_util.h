/* Helpers shared by the blob, blobmsg and blobmsg_json tests. */
#pragma once

extern "C" {
#include <libubox/blobmsg.h>
}

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace blobtest
{

using bytes = std::vector<uint8_t>;

/* "00 00 00 2c 85 ..." -> bytes; anything but hex digits separates. */
inline bytes hex(const char *text)
{
	bytes out;
	int nib = -1;
	for (const char *p = text; *p; p++) {
		int v;
		if (*p >= '0' && *p <= '9')
			v = *p - '0';
		else if (*p >= 'a' && *p <= 'f')
			v = *p - 'a' + 10;
		else if (*p >= 'A' && *p <= 'F')
			v = *p - 'A' + 10;
		else
			continue;
		if (nib < 0) {
			nib = v;
		} else {
			out.push_back(static_cast<uint8_t>(nib << 4 | v));
			nib = -1;
		}
	}
	return out;
}

/* The padded bytes of an attribute. */
inline bytes attr_bytes(const blob_attr *a)
{
	const auto *p = reinterpret_cast<const uint8_t *>(a);
	return bytes(p, p + blob_pad_len(a));
}

/* A blob_buf that is zeroed before use and freed afterwards. */
struct buf {
	blob_buf b{};
	buf() = default;
	explicit buf(int id)
	{
		blob_buf_init(&b, id);
	}
	buf(const buf &) = delete;
	buf &operator=(const buf &) = delete;
	~buf()
	{
		blob_buf_free(&b);
	}
	blob_buf *operator->()
	{
		return &b;
	}
	blob_buf *get()
	{
		return &b;
	}
	bytes data() const
	{
		return attr_bytes(b.head);
	}
};

/* Heap copy of the first n bytes of v in a block of exactly that size, so
 * that a read past them trips ASan. */
struct exact {
	std::unique_ptr<uint8_t[]> p;
	size_t len;
	explicit exact(const bytes &v, size_t n = SIZE_MAX) : len(n < v.size() ? n : v.size())
	{
		p.reset(new uint8_t[len ? len : 1]);
		memcpy(p.get(), v.data(), len);
	}
	blob_attr *attr()
	{
		return reinterpret_cast<blob_attr *>(p.get());
	}
	void *data()
	{
		return p.get();
	}
};

} // namespace blobtest
