/* blobmsg layout, checks, policy parsing and accessors. */
#include <gtest/gtest.h>

#include <cinttypes>

#include "unit/platform/ubox/blob_test_util.h"

using namespace blobtest;

namespace
{

TEST(Blobmsg, WorkedExampleIsByteExact)
{
	buf b(0);
	ASSERT_EQ(blobmsg_add_u32(b.get(), "status", 7), 0);
	ASSERT_EQ(blobmsg_add_string(b.get(), "desc", "ONLINE"), 0);
	EXPECT_EQ(blob_raw_len(b->head), 44u);
	EXPECT_EQ(blob_len(b->head), 40u);
	EXPECT_EQ(b.data(), hex("00 00 00 2c"
	                        "85 00 00 14 00 06 73 74 61 74 75 73 00 00 00 00 00 00 00 07"
	                        "83 00 00 13 00 04 64 65 73 63 00 00 4f 4e 4c 49 4e 45 00 00"));
}

TEST(Blobmsg, NestedTablesAndArraysAreByteExact)
{
	buf b(0);
	void *t = blobmsg_open_table(b.get(), "t");
	ASSERT_NE(t, nullptr);
	blobmsg_add_u8(b.get(), "b", 1);
	void *arr = blobmsg_open_array(b.get(), "arr");
	ASSERT_NE(arr, nullptr);
	blobmsg_add_u16(b.get(), nullptr, 258);
	blobmsg_close_array(b.get(), arr);
	blobmsg_close_table(b.get(), t);
	EXPECT_EQ(b->head, b->buf);
	EXPECT_EQ(b.data(), hex("00 00 00 30"
	                        "82 00 00 2c 00 01 74 00"
	                        "87 00 00 09 00 01 62 00 01 00 00 00"
	                        "81 00 00 18 00 03 61 72 72 00 00 00"
	                        "86 00 00 0a 00 00 00 00 01 02 00 00"));
}

TEST(Blobmsg, ScalarEncodings)
{
	struct {
		const char *what;
		int (*add)(blob_buf *);
		const char *bytes;
	} cases[] = {
	        {"double 1.5", [](blob_buf *b) { return blobmsg_add_double(b, "", 1.5); },
	         "88 00 00 10 00 00 00 00 3f f8 00 00 00 00 00 00"},
	        {"null", [](blob_buf *b) { return blobmsg_add_field(b, 0, "n", nullptr, 0); },
	         "80 00 00 08 00 01 6e 00"},
	        {"u64", [](blob_buf *b) { return blobmsg_add_u64(b, "ab", 0x0102030405060708ull); },
	         "84 00 00 14 00 02 61 62 00 00 00 00 01 02 03 04 05 06 07 08"},
	        {"printf",
	         [](blob_buf *b) {
		         return blobmsg_printf(b, "x", "%d-%s", 12, "ab") == 5 ? 0 : -1;
	         },
	         "83 00 00 0e 00 01 78 00 31 32 2d 61 62 00 00 00"},
	};
	for (const auto &c : cases) {
		buf b(0);
		ASSERT_EQ(c.add(b.get()), 0) << c.what;
		EXPECT_EQ(attr_bytes(static_cast<blob_attr *>(blob_data(b->head))), hex(c.bytes))
		        << c.what;
	}
}

TEST(Blobmsg, NameHeaderLengths)
{
	const int want[] = {4, 4, 8, 8, 8, 8, 12, 12, 12, 12, 16};
	for (unsigned n = 0; n < ARRAY_SIZE(want); n++)
		EXPECT_EQ(blobmsg_hdrlen(n), want[n]) << n;
}

struct parsed {
	int rc;
	std::vector<std::string> vals; /* "-" for an empty slot */
};

std::string describe(blob_attr *a)
{
	if (!a)
		return "-";
	switch (blobmsg_type(a)) {
	case BLOBMSG_TYPE_STRING:
		return blobmsg_get_string(a);
	case BLOBMSG_TYPE_TABLE:
		return "{}";
	default:
		return std::to_string(blobmsg_cast_s64(a));
	}
}

enum { P_NAME, P_COUNT, P_ANY, P_WIDE, P_DUP, P_NULL, P_COUNT2, P_MAX };
const blobmsg_policy k_policy[P_MAX] = {
        {"name", BLOBMSG_TYPE_STRING}, {"count", BLOBMSG_TYPE_INT32}, {"any", BLOBMSG_TYPE_UNSPEC},
        {"wide", BLOBMSG_CAST_INT64},  {"dup", BLOBMSG_TYPE_INT32},   {nullptr, BLOBMSG_TYPE_INT32},
        {"count", BLOBMSG_TYPE_INT32},
};

parsed parse(blob_buf *b, unsigned len = UINT32_MAX)
{
	blob_attr *tb[P_MAX];
	unsigned l = len == UINT32_MAX ? static_cast<unsigned>(blob_len(b->head)) : len;
	parsed p{blobmsg_parse(k_policy, P_MAX, tb, blob_data(b->head), l), {}};
	for (blob_attr *a : tb)
		p.vals.push_back(describe(a));
	return p;
}

TEST(Blobmsg, ParseMatchesNameAndExactType)
{
	buf b(0);
	blobmsg_add_string(b.get(), "Name", "case matters");
	blobmsg_add_u16(b.get(), "count", 5);        /* no widening to INT32 */
	blobmsg_add_string(b.get(), "unknown", "x"); /* ignored */
	blobmsg_add_string(b.get(), "name", "first");
	blobmsg_add_string(b.get(), "name", "second"); /* first one wins */
	blobmsg_add_u32(b.get(), "count", 9);          /* after the wrong-typed one */
	void *t = blobmsg_open_table(b.get(), "any");
	blobmsg_close_table(b.get(), t);
	blobmsg_add_u8(b.get(), "wide", 0xff);
	blobmsg_add_u32(b.get(), "dup", 1);
	blobmsg_add_u32(b.get(), "dup", 2);
	blobmsg_add_u32(b.get(), "na", 3); /* prefix of "name" */

	parsed p = parse(b.get());
	EXPECT_EQ(p.rc, 0);
	EXPECT_EQ(p.vals, (std::vector<std::string>{"first", "9", "{}", "-1", "1", "-", "9"}));

	/* an integer of any width satisfies the cast policy; other types do not */
	buf c(0);
	blobmsg_add_string(c.get(), "wide", "7");
	blobmsg_add_u64(c.get(), "wide", 0xfffffffffffffffeull);
	EXPECT_EQ(parse(c.get()).vals[P_WIDE], "-2");
}

TEST(Blobmsg, ParseEmptyAndMalformedInput)
{
	blob_attr *tb[P_MAX];
	buf b(0);
	EXPECT_EQ(blobmsg_parse(k_policy, P_MAX, tb, nullptr, 10), -EINVAL);
	EXPECT_EQ(blobmsg_parse(k_policy, P_MAX, tb, blob_data(b->head), 0), -EINVAL);
	for (blob_attr *a : tb)
		EXPECT_EQ(a, nullptr);

	/* an invalid member ends the parse with -1, keeping what came before */
	blobmsg_add_string(b.get(), "name", "ok");
	blobmsg_add_string(b.get(), "broken", "xy");
	blobmsg_add_u32(b.get(), "count", 4);
	bytes msg = b.data();
	msg[4 + 16 + 4 + 12 + 2] = 'z'; /* overwrite the NUL of "xy" */
	exact m(msg);
	EXPECT_EQ(blobmsg_parse(k_policy, P_MAX, tb, blob_data(m.attr()),
	                        static_cast<unsigned>(blob_len(m.attr()))),
	          -1);
	EXPECT_STREQ(blobmsg_get_string(tb[P_NAME]), "ok");
	EXPECT_EQ(tb[P_COUNT], nullptr);
}

TEST(Blobmsg, ParseOfEveryTruncationStaysInBounds)
{
	buf b(0);
	blobmsg_add_string(b.get(), "name", "abcdefgh");
	blobmsg_add_u32(b.get(), "count", 3);
	void *t = blobmsg_open_table(b.get(), "any");
	blobmsg_add_u8(b.get(), "x", 1);
	blobmsg_close_table(b.get(), t);
	const bytes whole = b.data();
	const bytes body(whole.begin() + 4, whole.end());

	for (size_t len = 1; len <= body.size(); len++) {
		exact m(body, len);
		blob_attr *tb[P_MAX];
		int rc = blobmsg_parse(k_policy, P_MAX, tb, m.data(), static_cast<unsigned>(len));
		EXPECT_EQ(rc, 0) << len; /* a cut member is never reached */
		for (blob_attr *a : tb) {
			if (a) {
				EXPECT_LE(reinterpret_cast<uint8_t *>(a) + blob_pad_len(a),
				          m.p.get() + len);
			}
		}
	}
}

/* A single member built from raw bytes, checked with and without names. */
TEST(Blobmsg, CheckAttrRules)
{
	struct {
		const char *what;
		const char *bytes;
		bool valid, valid_named;
	} cases[] = {
	        {"string", "83 00 00 0a 00 01 61 00 62 00", true, true},
	        {"string without NUL", "83 00 00 0a 00 01 61 00 62 63", false, false},
	        {"empty string value", "83 00 00 08 00 01 61 00", false, false},
	        {"empty name", "83 00 00 0a 00 00 00 00 62 00", true, false},
	        {"name not terminated", "83 00 00 0a 00 01 61 62 62 00", false, false},
	        {"name longer than payload", "83 00 00 0a 00 09 61 00 62 00", false, false},
	        {"payload shorter than namelen", "83 00 00 05 00", false, false},
	        {"raw length below header", "83 00 00 03", false, false},
	        {"type beyond last", "89 00 00 08 00 01 61 00", false, false},
	        {"int8 of 2 bytes", "87 00 00 0a 00 01 61 00 01 02", false, false},
	        {"int16", "86 00 00 0a 00 01 61 00 01 02", true, true},
	        {"int32 of 2 bytes", "85 00 00 0a 00 01 61 00 01 02", false, false},
	        {"int64 of 4", "84 00 00 0c 00 01 61 00 01 02 03 04", false, false},
	        {"double of 8", "88 00 00 10 00 01 61 00 00 00 00 00 00 00 00 00", true, true},
	        {"table with junk is not recursed", "82 00 00 0a 00 01 61 00 ff ff", true, true},
	        {"unspec", "80 00 00 0b 00 01 61 00 01 02 03", true, true},
	        {"plain attribute", "03 00 00 06 61 00", true, false},
	};
	for (const auto &c : cases) {
		bytes v = hex(c.bytes);
		exact m(v);
		EXPECT_EQ(blobmsg_check_attr_len(m.attr(), false, m.len), c.valid) << c.what;
		EXPECT_EQ(blobmsg_check_attr_len(m.attr(), true, m.len), c.valid_named) << c.what;
		if (blob_raw_len(m.attr()) <= m.len) {
			EXPECT_EQ(blobmsg_check_attr(m.attr(), false), c.valid) << c.what;
		}
	}
	/* the bounded form refuses a member that claims more than is there */
	exact m(hex("83 00 00 0a 00 01 61 00 62 00"), 9);
	EXPECT_FALSE(blobmsg_check_attr_len(m.attr(), false, m.len));
}

TEST(Blobmsg, CheckArrayCountsAndTypes)
{
	buf b(0);
	void *a = blobmsg_open_array(b.get(), "a");
	blobmsg_add_string(b.get(), nullptr, "x");
	blobmsg_add_string(b.get(), nullptr, "y");
	blobmsg_close_array(b.get(), a);
	void *t = blobmsg_open_table(b.get(), "t");
	blobmsg_add_u32(b.get(), "k", 1);
	blobmsg_add_u32(b.get(), nullptr, 2); /* nameless member of a table */
	blobmsg_close_table(b.get(), t);
	blobmsg_add_string(b.get(), "s", "z");

	blob_attr *arr = static_cast<blob_attr *>(blob_data(b->head));
	blob_attr *tbl = blob_next(arr), *str = blob_next(tbl);
	EXPECT_EQ(blobmsg_check_array(arr, BLOBMSG_TYPE_STRING), 2);
	EXPECT_EQ(blobmsg_check_array(arr, BLOBMSG_TYPE_UNSPEC), 2);
	EXPECT_EQ(blobmsg_check_array(arr, BLOBMSG_TYPE_INT32), -1);
	EXPECT_TRUE(blobmsg_check_attr_list(arr, BLOBMSG_TYPE_STRING));
	EXPECT_EQ(blobmsg_check_array(tbl, BLOBMSG_TYPE_INT32), -1);
	EXPECT_EQ(blobmsg_check_array(str, BLOBMSG_TYPE_UNSPEC), -1);
	EXPECT_EQ(blobmsg_check_array_len(arr, BLOBMSG_TYPE_STRING, blob_raw_len(arr) - 1), -1);
}

TEST(Blobmsg, ParseArrayIsPositionalAndSkipsMismatches)
{
	buf b(0);
	blobmsg_add_u32(b.get(), "ignored", 1);
	blobmsg_add_string(b.get(), nullptr, "s1");
	blobmsg_add_u8(b.get(), nullptr, 1);
	blobmsg_add_string(b.get(), nullptr, "s2");
	blobmsg_add_string(b.get(), nullptr, "s3");

	const blobmsg_policy pol[] = {{nullptr, BLOBMSG_TYPE_STRING},
	                              {nullptr, BLOBMSG_TYPE_UNSPEC},
	                              {nullptr, BLOBMSG_TYPE_STRING}};
	blob_attr *tb[3];
	ASSERT_EQ(blobmsg_parse_array(pol, 3, tb, blob_data(b->head),
	                              static_cast<unsigned>(blob_len(b->head))),
	          0);
	EXPECT_STREQ(blobmsg_get_string(tb[0]), "s1");
	EXPECT_EQ(blobmsg_type(tb[1]), BLOBMSG_TYPE_INT8);
	EXPECT_STREQ(blobmsg_get_string(tb[2]), "s2");
}

// "[]" is a valid argument: handlers written as "< 0 means invalid" accept it.
// An element's type is checked before its length: a malformed element fails
// the parse only when its slot takes that type.
TEST(Blobmsg, ParseArrayAcceptsEmptyAndRefusesMalformed)
{
	const blobmsg_policy pol[] = {{nullptr, BLOBMSG_TYPE_STRING}};
	blob_attr *tb[1] = {reinterpret_cast<blob_attr *>(1)};
	EXPECT_EQ(blobmsg_parse_array(pol, 1, tb, nullptr, 0), 0);
	EXPECT_EQ(tb[0], nullptr);

	buf b(0);
	void *a = blobmsg_open_array(b.get(), "a");
	blobmsg_close_array(b.get(), a);
	blob_attr *arr = static_cast<blob_attr *>(blob_data(b->head));
	tb[0] = reinterpret_cast<blob_attr *>(1);
	EXPECT_EQ(blobmsg_parse_array(pol, 1, tb, blobmsg_data(arr),
	                              static_cast<unsigned>(blobmsg_data_len(arr))),
	          0);
	EXPECT_EQ(tb[0], nullptr);
	EXPECT_EQ(blobmsg_parse_array_attr(pol, 1, tb, arr), 0);

	buf m(0);
	blobmsg_add_u32(m.get(), nullptr, 7);
	bytes raw = m.data();
	raw[4 + 3] = 4 + 4 + 2; // the int32 claims a 2-byte value
	exact bad(raw);
	const struct {
		enum blobmsg_type slot;
		int ret;
	} cases[] = {
	        {BLOBMSG_TYPE_STRING, 0}, // another type: skipped unread
	        {BLOBMSG_TYPE_INT32, -1},
	        {BLOBMSG_TYPE_UNSPEC, -1},
	};
	for (const auto &c : cases) {
		const blobmsg_policy one[] = {{nullptr, c.slot}};
		EXPECT_EQ(blobmsg_parse_array(one, 1, tb, blob_data(bad.attr()),
		                              static_cast<unsigned>(blob_len(bad.attr()))),
		          c.ret)
		        << c.slot;
		EXPECT_EQ(tb[0], nullptr) << c.slot;
	}
}

TEST(Blobmsg, IterationSkipsNameHeaderAndStopsAtOverrun)
{
	buf b(0);
	void *t = blobmsg_open_table(b.get(), "outer");
	blobmsg_add_u32(b.get(), "a", 1);
	blobmsg_add_u32(b.get(), "b", 2);
	blobmsg_add_u32(b.get(), "c", 3);
	blobmsg_close_table(b.get(), t);
	bytes msg = b.data();
	blob_attr *pos;
	size_t rem;

	auto names = [&](blob_attr *container) {
		std::string s;
		blobmsg_for_each_attr(pos, container, rem) s += blobmsg_name(pos);
		return s;
	};
	exact whole(msg);
	blob_attr *outer = static_cast<blob_attr *>(blob_data(whole.attr()));
	EXPECT_EQ(names(outer), "abc");
	EXPECT_EQ(names(whole.attr()), "outer") << "plain root: no name header";
	EXPECT_EQ(names(nullptr), "");

	/* "b" claims 13 bytes more than it has: "a" is seen, the walk ends */
	msg[4 + 12 + 12 + 3] = 0x0c + 13;
	exact lying(msg);
	outer = static_cast<blob_attr *>(blob_data(lying.attr()));
	EXPECT_EQ(names(outer), "a");
}

TEST(Blobmsg, AccessorsOfLyingNameHeadersStayInside)
{
	/* extended, namelen 200, payload 4 bytes */
	exact m(hex("83 00 00 08 00 c8 61 00"));
	EXPECT_EQ(blobmsg_data_len(m.attr()), 0u);
	EXPECT_EQ(blobmsg_len(m.attr()), 0u);
	/* extended with no room for the name length at all */
	exact n(hex("83 00 00 04"));
	EXPECT_EQ(blobmsg_data_len(n.attr()), 0u);
	EXPECT_EQ(blobmsg_data(n.attr()), blob_data(n.attr()));
	EXPECT_EQ(blobmsg_data(nullptr), nullptr);
	EXPECT_EQ(blobmsg_data_len(nullptr), 0u);
	EXPECT_EQ(blobmsg_get_string(nullptr), nullptr);
}

TEST(Blobmsg, CastsSignExtendFromTheStoredWidth)
{
	struct {
		int (*add)(blob_buf *);
		uint64_t u;
		int64_t s;
	} cases[] = {
	        {[](blob_buf *b) { return blobmsg_add_u8(b, "v", 0xff); }, 0xff, -1},
	        {[](blob_buf *b) { return blobmsg_add_u16(b, "v", 0x8000); }, 0x8000, -32768},
	        {[](blob_buf *b) { return blobmsg_add_u32(b, "v", 0xfffffffe); }, 0xfffffffe, -2},
	        {[](blob_buf *b) { return blobmsg_add_u64(b, "v", 1ull << 63); }, 1ull << 63,
	         INT64_MIN},
	        {[](blob_buf *b) { return blobmsg_add_u32(b, "v", 42); }, 42, 42},
	        {[](blob_buf *b) { return blobmsg_add_string(b, "v", "42"); }, 0, 0},
	        {[](blob_buf *b) { return blobmsg_add_double(b, "v", 42.0); }, 0, 0},
	};
	for (const auto &c : cases) {
		buf b(0);
		ASSERT_EQ(c.add(b.get()), 0);
		blob_attr *a = static_cast<blob_attr *>(blob_data(b->head));
		EXPECT_EQ(blobmsg_cast_u64(a), c.u) << blobmsg_type(a);
		EXPECT_EQ(blobmsg_cast_s64(a), c.s) << blobmsg_type(a);
	}
	buf b(0);
	blobmsg_add_double(b.get(), "d", -0.25);
	blobmsg_add_u8(b.get(), "t", 2);
	blob_attr *d = static_cast<blob_attr *>(blob_data(b->head));
	EXPECT_EQ(blobmsg_get_double(d), -0.25);
	EXPECT_TRUE(blobmsg_get_bool(blob_next(d)));
}

TEST(Blobmsg, StringBufferTakesTheWrittenLength)
{
	buf b(0);
	char *s = static_cast<char *>(blobmsg_alloc_string_buffer(b.get(), "k", 3));
	ASSERT_NE(s, nullptr);
	strcpy(s, "abc");
	s = static_cast<char *>(blobmsg_realloc_string_buffer(b.get(), 1000));
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "abc") << "content kept across a grow";
	strcpy(s + 3, "de");
	blobmsg_add_string_buffer(b.get());
	blobmsg_add_u8(b.get(), "n", 1);
	EXPECT_EQ(b.data(), hex("00 00 00 20"
	                        "83 00 00 0e 00 01 6b 00 61 62 63 64 65 00 00 00"
	                        "87 00 00 09 00 01 6e 00 01 00 00 00"));

	/* nothing terminated inside the reservation: it is cut to fit */
	buf c(0);
	s = static_cast<char *>(blobmsg_alloc_string_buffer(c.get(), "", 2));
	memset(s, 'x', 3);
	blobmsg_add_string_buffer(c.get());
	blob_attr *a = static_cast<blob_attr *>(blob_data(c->head));
	EXPECT_TRUE(blobmsg_check_attr(a, false));
	EXPECT_STREQ(blobmsg_get_string(a), "xx");
}

TEST(Blobmsg, AddBlobCopiesTypeNameAndValue)
{
	buf b(0);
	blobmsg_add_string(b.get(), "key", "value");
	buf c(BLOBMSG_TYPE_TABLE);
	ASSERT_EQ(blobmsg_add_blob(c.get(), static_cast<blob_attr *>(blob_data(b->head))), 0);
	const bytes from = b.data(), to = c.data();
	EXPECT_EQ(bytes(from.begin() + 4, from.end()), bytes(to.begin() + 4, to.end()));
	EXPECT_EQ(blob_id(c->head), unsigned{BLOBMSG_TYPE_TABLE});
}

} // namespace
