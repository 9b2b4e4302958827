#pragma once

/* What the DNS writer, reader and answer matching share: wire constants, the
 * bounds-checked field reader, the header and name decoding. Internal to
 * probe/; the API is dns_codec.h. */

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "probe/dns_codec.h"

namespace dns_wire
{

using bytes = std::span<const uint8_t>;
using name_text = std::array<char, DNS_NAME_BUF>;

constexpr size_t k_header_len = 12;
constexpr uint16_t k_flags_rd = 0x0100;
constexpr uint16_t k_flags_qr = 0x8000;
constexpr uint16_t k_rcode_mask = 0x000F;
constexpr uint16_t k_type_a = 1, k_type_ns = 2, k_type_cname = 5, k_type_aaaa = 28;
constexpr uint16_t k_class_in = 1;
constexpr size_t k_label_max = 63;
/* Pointer targets strictly decrease, so a chain ends anyway; the limit only
 * keeps the work per name small. */
constexpr int k_max_hops = 128;
/* Datagrams looked at per call while waiting for the one that matches. */
constexpr int k_max_datagrams = 64;
/* 12 header bytes, the name as labels (at most 257 bytes) and type, class */
constexpr size_t k_query_max = k_header_len + DNS_NAME_MAX + 2 + 4;

/* Reads big-endian fields from untrusted bytes. After the first overrun every
 * read yields zeros and ok() stays false. */
class span_reader
{
      public:
	span_reader(bytes msg, size_t pos) : msg_(msg), pos_(pos), ok_(pos <= msg.size()) {}

	uint8_t u8()
	{
		if (!need(1))
			return 0;
		return msg_[pos_++];
	}
	uint16_t u16()
	{
		if (!need(2))
			return 0;
		auto v = static_cast<uint16_t>(msg_[pos_] << 8 | msg_[pos_ + 1]);
		pos_ += 2;
		return v;
	}
	uint32_t u32()
	{
		uint32_t hi = u16();
		return hi << 16 | u16();
	}
	bytes take(size_t n)
	{
		if (!need(n))
			return {};
		bytes s = msg_.subspan(pos_, n);
		pos_ += n;
		return s;
	}
	bool ok() const
	{
		return ok_;
	}
	size_t pos() const
	{
		return pos_;
	}
	bool at_end() const
	{
		return pos_ >= msg_.size();
	}

      private:
	bool need(size_t n)
	{
		if (ok_ && n > msg_.size() - pos_)
			ok_ = false;
		return ok_;
	}

	bytes msg_;
	size_t pos_;
	bool ok_;
};

inline int fail_errno(int err)
{
	errno = err;
	return -err;
}

struct header {
	uint16_t id, flags, qdcount, ancount, nscount, arcount;
};

inline header read_header(span_reader &r)
{
	header h{};
	h.id = r.u16();
	h.flags = r.u16();
	h.qdcount = r.u16();
	h.ancount = r.u16();
	h.nscount = r.u16();
	h.arcount = r.u16();
	return h;
}

/* Name decompression: only pointers back before the previous jump (the first
 * one before the name's start), so no loop is possible. Labels go after the
 * len characters out holds already; with first false even the first one gets
 * a '.' (the name continues another). */
std::optional<size_t> read_name(bytes msg, size_t start, char *out, size_t len = 0,
                                bool first = true);

/* Parses one whole message; null with errno as documented. */
dns_answer *parse_message(bytes msg, bool all_sections);

} // namespace dns_wire
