/* The fuzz input of the blob readers, taken both ways the daemon meets a
 * message: as JSON text parsed into a buffer, and as raw bytes under a root
 * header, as a buffer's root would be. */
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}

template <typename Reader>
void read_blob_input(const uint8_t *data, size_t size, Reader read)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	struct blob_buf b = {};
	if (blob_buf_init(&b, 0) == 0 && blobmsg_add_json_from_string(&b, text.c_str()))
		read(b.head);
	blob_buf_free(&b);

	if (size <= 0xffff) {
		std::vector<uint32_t> raw(1 + (size + 3) / 4, 0);
		uint32_t hdr = cpu_to_be32(static_cast<uint32_t>(4 + size));
		memcpy(raw.data(), &hdr, 4);
		memcpy(raw.data() + 1, data, size);
		read(reinterpret_cast<struct blob_attr *>(raw.data()));
	}
}
