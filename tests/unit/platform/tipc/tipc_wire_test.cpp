/*
 * Checks the encoding of a service state message against literal bytes, decodes it back, and then
 * damages the same good message in one place at a time to see it refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include "platform/tipc/tipc_wire.h"
}

namespace
{

tipc_wire_state sample()
{
	tipc_wire_state st{};
	st.flags = TIPC_WIRE_SOLICIT;
	st.incarnation = 0xa1b2c3d4;
	st.seq = 0xfffffffe;
	st.hold_ms = 3000;
	snprintf(st.id, sizeof(st.id), "%s", std::string(40, 'e').c_str());
	st.count = 2;
	st.services[0] = {6777, 100, 100};
	st.services[1] = {6778, 0, 0xffffffff};
	return st;
}

// The encoder is given no buffer size, so the vector starts at the largest message and is cut to
// the returned length.
std::vector<uint8_t> encoded(const tipc_wire_state &st)
{
	std::vector<uint8_t> buf(TIPC_WIRE_MAX);
	buf.resize(tipc_wire_encode(&st, buf.data()));
	return buf;
}

TEST(TipcWire, RoundTripInNetworkOrder)
{
	const tipc_wire_state st = sample();
	auto buf = encoded(st);
	ASSERT_EQ(buf.size(), 60u + 24u);
	// Bytes 4 to 7 are version, flags, count and a zero; the last four are 3000, 0x0bb8.
	const uint8_t head[] = {'L',  'V',  'T',  'P',  1,    1,    2, 0, 0xa1, 0xb2,
	                        0xc3, 0xd4, 0xff, 0xff, 0xff, 0xfe, 0, 0, 0x0b, 0xb8};
	EXPECT_EQ(memcmp(buf.data(), head, sizeof(head)), 0);
	const uint8_t first[] = {0, 0, 0x1a, 0x79, 0, 0, 0, 100, 0, 0, 0, 100};
	EXPECT_EQ(memcmp(buf.data() + 60, first, sizeof(first)), 0);

	tipc_wire_state back;
	ASSERT_EQ(tipc_wire_decode(buf.data(), buf.size(), &back), 0);
	EXPECT_EQ(back.flags, st.flags);
	EXPECT_EQ(back.incarnation, st.incarnation);
	EXPECT_EQ(back.seq, st.seq);
	EXPECT_EQ(back.hold_ms, st.hold_ms);
	EXPECT_STREQ(back.id, st.id);
	ASSERT_EQ(back.count, 2);
	EXPECT_EQ(back.services[1].upper, 0xffffffffu);

	// A short identity is padded; an empty one is allowed.
	tipc_wire_state anon = sample();
	// The rest of the old identity stays in the array, so the encoder must stop at the terminator
	// and pad, or the decoder would refuse the message.
	anon.id[0] = '\0';
	anon.count = 0;
	buf = encoded(anon);
	ASSERT_EQ(tipc_wire_decode(buf.data(), buf.size(), &back), 0);
	EXPECT_STREQ(back.id, "");
}

TEST(TipcWire, RefusesWhatIsNotOneOfOurs)
{
	const auto good = encoded(sample());
	// The identity fills bytes 20 to 59, then each service takes 12. Setting byte 64 to 0xff turns
	// the first lower bound from 100 into 0xff000064, above its upper bound of 100.
	struct {
		const char *what;
		size_t at; // byte changed, or the new length when resize is set
		uint8_t value;
		bool resize;
	} cases[] = {
	        {"magic", 0, 'X', false},
	        {"version", 4, 2, false},
	        {"more services than sent", 6, 3, false},
	        {"more services than allowed", 6, TIPC_WIRE_MAX_SERVICES + 1, false},
	        {"control character in the identity", 25, '\n', false},
	        {"bytes after the identity's end", 30, 0, false},
	        {"lower above upper", 60 + 4, 0xff, false},
	        {"truncated header", 59, 0, true},
	        {"trailing byte", 85, 0, true},
	};
	for (auto &c : cases) {
		auto buf = good;
		if (c.resize)
			buf.resize(c.at, 0);
		else
			buf[c.at] = c.value;
		tipc_wire_state st;
		EXPECT_EQ(tipc_wire_decode(buf.data(), buf.size(), &st), -1) << c.what;
	}
}

} // namespace
