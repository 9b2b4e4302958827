// Messages between lv::Sandbox and its keeper over a SOCK_SEQPACKET pair: a fixed
// head followed by nstr NUL-terminated strings; file descriptors ride along as
// SCM_RIGHTS. One request has one reply; exit events arrive at any time.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace lv::proto
{

enum Type : uint32_t {
	ready = 1, // keeper set up
	failed,    // keeper set-up failed; str[0] says why
	spawn,     // b = argc; str: netns, cwd, argv..., env...; flags below
	spawned,   // a = pid inside, or -errno; str[0] = what failed
	kill,      // a = pid, b = signal
	killed,    // a = 0 or -errno
	exited,    // a = pid, b = wait status
	shutdown,  // kill everything and exit
};

// spawn flags: which of stdin/stdout/stderr come as descriptors (in that order)
constexpr uint32_t fd_in = 1;
constexpr uint32_t fd_out = 2;
constexpr uint32_t fd_err = 4;
constexpr uint32_t clear_env = 8;
constexpr uint32_t keep_in = 16; // inherit the keeper's stdin

struct Head {
	uint32_t type;
	int32_t a;
	int32_t b;
	uint32_t flags;
	uint32_t nstr;
};

constexpr size_t max_msg = 256 * 1024;
constexpr int max_fds = 3;

inline std::vector<char> encode(const Head &h, const std::vector<std::string> &strs = {})
{
	std::vector<char> buf(sizeof h);
	Head head = h;
	head.nstr = static_cast<uint32_t>(strs.size());
	std::memcpy(buf.data(), &head, sizeof head);
	for (const auto &s : strs) {
		buf.insert(buf.end(), s.begin(), s.end());
		buf.push_back('\0');
	}
	return buf;
}

// False when the strings do not match the head (truncated or unterminated).
inline bool decode(const char *buf, size_t len, Head &h, std::vector<std::string_view> &strs)
{
	strs.clear();
	if (len < sizeof h)
		return false;
	std::memcpy(&h, buf, sizeof h);
	size_t pos = sizeof h;
	for (uint32_t i = 0; i < h.nstr; i++) {
		const void *end = std::memchr(buf + pos, '\0', len - pos);
		if (!end)
			return false;
		size_t n = static_cast<size_t>(static_cast<const char *>(end) - (buf + pos));
		strs.emplace_back(buf + pos, n);
		pos += n + 1;
	}
	return pos == len;
}

} // namespace lv::proto
