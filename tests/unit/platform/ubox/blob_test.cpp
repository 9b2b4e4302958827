/* Plain blob attributes, the blob_buf builder and calloc_a. */
#include <gtest/gtest.h>

#include "unit/platform/ubox/blob_test_util.h"

using namespace blobtest;

namespace
{

TEST(Blob, PutHelpersWriteBigEndianPaddedAttributes)
{
	buf b(3);
	ASSERT_NE(blob_put_u8(b.get(), 1, 0xab), nullptr);
	ASSERT_NE(blob_put_u16(b.get(), 2, 0x1234), nullptr);
	ASSERT_NE(blob_put_u32(b.get(), 3, 0x01020304), nullptr);
	ASSERT_NE(blob_put_u64(b.get(), 4, 0x0102030405060708ull), nullptr);
	ASSERT_NE(blob_put_string(b.get(), 5, "hi"), nullptr);
	ASSERT_NE(blob_put(b.get(), 6, nullptr, 0), nullptr);

	EXPECT_EQ(b.data(), hex("03 00 00 34"
	                        "01 00 00 05 ab 00 00 00"
	                        "02 00 00 06 12 34 00 00"
	                        "03 00 00 08 01 02 03 04"
	                        "04 00 00 0c 01 02 03 04 05 06 07 08"
	                        "05 00 00 07 68 69 00 00"
	                        "06 00 00 04"));
	EXPECT_FALSE(blob_is_extended(b->head));
	EXPECT_EQ(blob_id(b->head), 3u);

	blob_attr *a[6], *pos;
	size_t rem, n = 0;
	blob_for_each_attr(pos, b->head, rem)
	{
		if (n < 6)
			a[n] = pos;
		n++;
	}
	ASSERT_EQ(n, 6u);
	EXPECT_EQ(blob_get_u8(a[0]), 0xab);
	EXPECT_EQ(blob_get_u16(a[1]), 0x1234);
	EXPECT_EQ(blob_get_u32(a[2]), 0x01020304u);
	EXPECT_EQ(blob_get_u64(a[3]), 0x0102030405060708ull);
	EXPECT_STREQ(blob_get_string(a[4]), "hi");
	EXPECT_EQ(blob_len(a[5]), 0u);
	EXPECT_EQ(blob_raw_len(a[4]), 7u);
	EXPECT_EQ(blob_pad_len(a[4]), 8u);
	EXPECT_EQ(blob_next(a[4]), a[5]);
}

/* A grow hook that always moves the buffer, as realloc may. */
bool moving_grow(blob_buf *buf, int minlen)
{
	size_t len = static_cast<size_t>(buf->buflen) + static_cast<size_t>(minlen);
	auto *p = static_cast<char *>(calloc(1, len));
	if (!p)
		return false;
	if (buf->buf)
		memcpy(p, buf->buf, static_cast<size_t>(buf->buflen));
	free(buf->buf);
	buf->buf = p;
	buf->buflen = static_cast<int>(len);
	return true;
}

TEST(Blob, NestingCookiesAreOffsetsAndSurviveGrowth)
{
	buf b;
	b->grow = moving_grow; /* init keeps a hook that is already set */
	ASSERT_EQ(blob_buf_init(b.get(), 0), 0);
	EXPECT_EQ(b->buflen, 4);
	void *outer = blob_nest_start(b.get(), 1);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(outer), uintptr_t{BLOB_COOKIE});
	/* while open, the parent counts only the container's header */
	EXPECT_EQ(blob_raw_len(reinterpret_cast<blob_attr *>(b->buf)), 8u);
	void *inner = blob_nest_start(b.get(), 2);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(inner), uintptr_t{BLOB_COOKIE} + 4);
	void *before = b->buf;
	char big[600] = {};
	ASSERT_NE(blob_put(b.get(), 7, big, sizeof(big)), nullptr);
	EXPECT_NE(b->buf, before);
	blob_nest_end(b.get(), inner);
	blob_nest_end(b.get(), outer);

	blob_attr *root = b->head;
	EXPECT_EQ(root, b->buf);
	EXPECT_EQ(blob_raw_len(root), 4u + 4 + 4 + 4 + 600);
	blob_attr *o = static_cast<blob_attr *>(blob_data(root));
	blob_attr *i = static_cast<blob_attr *>(blob_data(o));
	EXPECT_EQ(blob_id(o), 1u);
	EXPECT_EQ(blob_raw_len(o), 4u + 4 + 4 + 600);
	EXPECT_EQ(blob_id(i), 2u);
	EXPECT_EQ(blob_raw_len(i), 4u + 4 + 600);

	/* a cookie that names no open parent changes nothing */
	blob_nest_end(b.get(), nullptr);
	blob_nest_end(b.get(), reinterpret_cast<void *>(uintptr_t{BLOB_COOKIE} + 4096));
	EXPECT_EQ(b->head, root);
	EXPECT_EQ(blob_raw_len(root), 4u + 4 + 4 + 4 + 600);
}

TEST(Blob, BufferGrowsInStepsReinitKeepsItFreeResets)
{
	blob_buf b{};
	ASSERT_EQ(blob_buf_init(&b, 0), 0);
	EXPECT_EQ(b.buflen, 256);
	ASSERT_NE(blob_put(&b, 1, nullptr, 300), nullptr);
	EXPECT_EQ(b.buflen, 512);
	int len = b.buflen;
	ASSERT_EQ(blob_buf_init(&b, 2), 0);
	EXPECT_EQ(b.buflen, len);
	EXPECT_EQ(blob_raw_len(b.head), 4u);
	EXPECT_EQ(blob_id(b.head), 2u);

	/* beyond what a 24-bit length can hold: refused, buffer intact */
	EXPECT_EQ(blob_put(&b, 1, nullptr, BLOB_ATTR_LEN_MASK - 4), nullptr);
	EXPECT_EQ(blob_new(&b, 1, -1), nullptr);
	EXPECT_EQ(blob_raw_len(b.head), 4u);
	ASSERT_NE(blob_put(&b, 1, nullptr, 0xfffe00), nullptr);
	EXPECT_EQ(blob_put(&b, 1, nullptr, 0x200), nullptr);
	EXPECT_EQ(blob_raw_len(b.head), 4u + 4 + 0xfffe00);

	blob_buf_free(&b);
	EXPECT_EQ(b.buf, nullptr);
	EXPECT_EQ(b.head, nullptr);
	EXPECT_EQ(b.buflen, 0);
	ASSERT_EQ(blob_buf_init(&b, 0), 0);
	blob_buf_free(&b);
}

TEST(Blob, ReinitOverDirtyBytesStillZeroesPadding)
{
	buf b(0);
	blob_put_string(b.get(), 1, "xxxxxxx");
	blob_buf_init(b.get(), 0);
	blob_put_u8(b.get(), 1, 5);
	EXPECT_EQ(b.data(), hex("00 00 00 0c 01 00 00 05 05 00 00 00"));
}

bool reject_42(const blob_attr_info *, blob_attr *a)
{
	return blob_get_u32(a) != 42;
}

TEST(Blob, ParseAppliesInfoRulesAndLastDuplicateWins)
{
	enum { STR, U8, U16, U32, U64, DBL, SIZED, CHECKED, MAX };
	const blob_attr_info info[MAX + 1] = {
	        {BLOB_ATTR_STRING, 0, 0, nullptr}, {BLOB_ATTR_INT8, 0, 0, nullptr},
	        {BLOB_ATTR_INT16, 0, 0, nullptr},  {BLOB_ATTR_INT32, 0, 0, nullptr},
	        {BLOB_ATTR_INT64, 0, 0, nullptr},  {BLOB_ATTR_DOUBLE, 0, 0, nullptr},
	        {BLOB_ATTR_BINARY, 6, 8, nullptr}, {BLOB_ATTR_INT32, 0, 0, reject_42},
	        {BLOB_ATTR_UNSPEC, 0, 0, nullptr},
	};
	buf b(0);
	blob_put(b.get(), STR, "ab", 2);      /* no NUL: invalid */
	blob_put_string(b.get(), STR, "ok");  /* valid */
	blob_put_u16(b.get(), U8, 1);         /* wrong size */
	blob_put_u16(b.get(), U16, 2);        /* valid */
	blob_put_u32(b.get(), U32, 3);        /* valid, replaced below */
	blob_put_u32(b.get(), U32, 4);        /* last valid duplicate */
	blob_put_u8(b.get(), U32, 5);         /* invalid duplicate: ignored */
	blob_put(b.get(), DBL, "1234567", 7); /* too short for a double */
	blob_put(b.get(), SIZED, "a", 1);     /* raw 5 < minlen 6 */
	blob_put(b.get(), SIZED, "abcde", 5); /* raw 9 > maxlen 8 */
	blob_put(b.get(), SIZED, "abc", 3);   /* raw 7: fits */
	blob_put_u32(b.get(), CHECKED, 42);   /* refused by validate */
	blob_put_u32(b.get(), MAX + 5, 1);    /* id beyond max */

	blob_attr *tb[MAX];
	EXPECT_EQ(blob_parse(b->head, tb, info, MAX), 4);
	ASSERT_NE(tb[STR], nullptr);
	EXPECT_STREQ(blob_get_string(tb[STR]), "ok");
	EXPECT_EQ(tb[U8], nullptr);
	ASSERT_NE(tb[U16], nullptr);
	ASSERT_NE(tb[U32], nullptr);
	EXPECT_EQ(blob_get_u32(tb[U32]), 4u);
	EXPECT_EQ(tb[U64], nullptr);
	EXPECT_EQ(tb[DBL], nullptr);
	ASSERT_NE(tb[SIZED], nullptr);
	EXPECT_EQ(blob_len(tb[SIZED]), 3u);
	EXPECT_EQ(tb[CHECKED], nullptr);

	/* without info every id below max is taken as it stands */
	EXPECT_EQ(blob_parse(b->head, tb, nullptr, MAX), 7);
	EXPECT_EQ(blob_get_u8(tb[U32]), 5);
}

TEST(Blob, CheckTypeRules)
{
	struct {
		int type;
		const char *data;
		unsigned len;
		bool ok;
	} cases[] = {
	        {BLOB_ATTR_UNSPEC, "", 0, true},         {BLOB_ATTR_NESTED, "x", 1, true},
	        {BLOB_ATTR_STRING, "", 0, false},        {BLOB_ATTR_STRING, "a", 1, false},
	        {BLOB_ATTR_STRING, "a", 2, true},        {BLOB_ATTR_INT8, "ab", 2, false},
	        {BLOB_ATTR_INT16, "ab", 2, true},        {BLOB_ATTR_INT32, "abc", 3, false},
	        {BLOB_ATTR_INT64, "abcdefgh", 8, true},  {BLOB_ATTR_DOUBLE, "abcdefgh", 8, true},
	        {BLOB_ATTR_DOUBLE, "abcdefg", 7, false}, {BLOB_ATTR_LAST, "", 0, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(blob_check_type(c.data, c.len, c.type), c.ok)
		        << "type " << c.type << " len " << c.len;
}

TEST(Blob, IterationStopsAtAnImpossibleLength)
{
	struct {
		const char *what;
		const char *bytes;
		size_t visited;
	} cases[] = {
	        {"all fit", "00 00 00 10  01 00 00 04  02 00 00 05 aa 00 00 00", 2},
	        {"second overruns", "00 00 00 10  01 00 00 04  02 00 00 09 aa 00 00 00", 1},
	        {"raw length 0 stops", "00 00 00 0c  01 00 00 00  02 00 00 04", 0},
	        {"raw length 2 is walked", "00 00 00 0c  01 00 00 02  02 00 00 04", 2},
	        {"trailing bytes too few for a header", "00 00 00 0a  01 00 00 04  02 00", 1},
	        {"container shorter than a header", "00 00 00 02", 0},
	};
	for (const auto &c : cases) {
		exact m(hex(c.bytes));
		blob_attr *pos;
		size_t rem, n = 0;
		blob_for_each_attr(pos, m.attr(), rem) n++;
		EXPECT_EQ(n, c.visited) << c.what;
	}

	blob_attr *pos, *none = nullptr;
	size_t rem, n = 0;
	blob_for_each_attr(pos, none, rem) n++;
	EXPECT_EQ(n, 0u);
}

TEST(Blob, BoundedWalksNeverLeaveTheGivenBytes)
{
	buf b(0);
	blob_put_u32(b.get(), 1, 7);
	blob_put_string(b.get(), 2, "abcdef");
	const bytes whole = b.data();

	enum { MAX = 3 };
	const blob_attr_info info[MAX] = {};
	for (size_t len = 0; len <= whole.size(); len++) {
		exact m(whole, len);
		blob_attr *tb[MAX];
		int found = blob_parse_untrusted(m.attr(), len, tb, info, MAX);
		EXPECT_EQ(found, len == whole.size() ? 2 : 0) << len;

		blob_attr *pos;
		size_t rem, n = 0;
		blob_for_each_attr_len(pos, m.attr(), len, rem) n++;
		EXPECT_EQ(n, len == whole.size() ? 2u : 0u) << len;
	}
}

TEST(Blob, EqualMemdupAndPutRaw)
{
	buf b(0);
	blob_attr *s = blob_put_string(b.get(), 4, "abc");
	blob_attr *copy = blob_memdup(s);
	ASSERT_NE(copy, nullptr);
	EXPECT_TRUE(blob_attr_equal(s, copy));
	EXPECT_TRUE(blob_attr_equal(nullptr, nullptr));
	EXPECT_FALSE(blob_attr_equal(s, nullptr));

	buf c(0);
	ASSERT_NE(blob_put_raw(c.get(), copy, static_cast<unsigned>(blob_raw_len(copy))), nullptr);
	EXPECT_EQ(c.data(), hex("00 00 00 0c 04 00 00 08 61 62 63 00"));
	blob_attr *other = blob_put_string(c.get(), 4, "abd");
	EXPECT_FALSE(blob_attr_equal(copy, other));
	EXPECT_EQ(blob_put_raw(c.get(), copy, 3), nullptr);
	free(copy);
}

TEST(Utils, CallocAGivesZeroedAlignedDisjointAreas)
{
	struct head {
		int a;
		char *name;
		uint64_t *vals;
	};
	char *name;
	uint64_t *vals;
	auto *h =
	        static_cast<head *>(calloc_a(sizeof(head), &name, 7, &vals, 4 * sizeof(uint64_t)));
	ASSERT_NE(h, nullptr);
	auto *base = reinterpret_cast<char *>(h);
	EXPECT_GE(name, base + sizeof(head));
	EXPECT_GE(reinterpret_cast<char *>(vals), name + 7);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(vals) % alignof(uint64_t), 0u);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(vals[i], 0u);
	EXPECT_EQ(name[6], 0);
	memset(vals, 0xff, 4 * sizeof(uint64_t));
	strcpy(name, "abcdef");
	free(h);

	void *alone = calloc_a(sizeof(head));
	EXPECT_NE(alone, nullptr);
	free(alone);
	EXPECT_EQ(calloc_a(SIZE_MAX - 8), nullptr) << "size overflow";
}

TEST(Utils, ByteOrderAndArraySize)
{
	uint32_t v32 = cpu_to_be32(0x01020304u);
	uint64_t v64 = cpu_to_be64(0x0102030405060708ull);
	uint16_t v16 = cpu_to_be16(0x0102);
	bytes b(sizeof(v64));
	memcpy(b.data(), &v64, sizeof(v64));
	EXPECT_EQ(b, hex("01 02 03 04 05 06 07 08"));
	b.resize(sizeof(v32));
	memcpy(b.data(), &v32, sizeof(v32));
	EXPECT_EQ(b, hex("01 02 03 04"));
	b.resize(sizeof(v16));
	memcpy(b.data(), &v16, sizeof(v16));
	EXPECT_EQ(b, hex("01 02"));
	EXPECT_EQ(be32_to_cpu(v32), 0x01020304u);
	EXPECT_EQ(be64_to_cpu(v64), 0x0102030405060708ull);
	EXPECT_EQ(le32_to_cpu(cpu_to_le32(0x01020304u)), 0x01020304u);
	int arr[5];
	EXPECT_EQ(ARRAY_SIZE(arr), 5u);
}

} // namespace
