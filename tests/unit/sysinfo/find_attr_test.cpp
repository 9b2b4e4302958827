#include "sysinfo/find_attr.h"

#include <cstring>
#include <vector>

extern "C" {
#include <libubox/blobmsg.h>
}

#include "test_files.h"

namespace
{

using sysinfo_test::LogCapture;

/* {"a":{"b":{"c":"x"}},"n":5} */
struct FindAttrTest : ::testing::Test {
	void SetUp() override
	{
		ASSERT_EQ(blob_buf_init(&b, 0), 0);
		void *a = blobmsg_open_table(&b, "a");
		void *bb = blobmsg_open_table(&b, "b");
		blobmsg_add_string(&b, "c", "x");
		blobmsg_close_table(&b, bb);
		blobmsg_close_table(&b, a);
		blobmsg_add_u32(&b, "n", 5);
	}
	void TearDown() override
	{
		blob_buf_free(&b);
	}
	struct blob_buf b = {};
};

TEST_F(FindAttrTest, WalksNestedTables)
{
	struct blob_attr *c = util_find_attr(b.head, BLOBMSG_TYPE_STRING, "a", "b", "c", nullptr);
	ASSERT_NE(c, nullptr);
	EXPECT_STREQ(blobmsg_get_string(c), "x");
	struct blob_attr *n = util_find_attr(b.head, BLOBMSG_TYPE_INT32, "n", nullptr);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(blobmsg_get_u32(n), 5u);
	EXPECT_NE(util_find_attr(b.head, BLOBMSG_TYPE_TABLE, "a", "b", nullptr), nullptr);
	/* no names: the start itself, by its type */
	EXPECT_EQ(util_find_attr(b.head, BLOBMSG_TYPE_UNSPEC, nullptr), b.head);
}

TEST_F(FindAttrTest, MissingStepIsLoggedWithPositionAndName)
{
	const struct {
		std::vector<const char *> path;
		const char *line; /* null: no message */
	} cases[] = {
	        {{"role"}, "ERR: 1th attr(role) not found\n"},
	        {{"a", "x", "c"}, "ERR: 2th attr(x) not found\n"},
	        {{"a", "b", "c", "d"}, "ERR: 4th attr(d) not found\n"},
	        {{"A"}, "ERR: 1th attr(A) not found\n"}, /* names compare exactly */
	        {{"a", "b", "c"}, nullptr},              /* found, but no INT32 */
	        {{"n"}, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path.back());
		std::vector<const char *> p = c.path;
		p.resize(4, nullptr);
		LogCapture log;
		EXPECT_EQ(
		        util_find_attr(b.head, BLOBMSG_TYPE_INT64, p[0], p[1], p[2], p[3], nullptr),
		        nullptr);
		std::string out = log.finish();
		if (c.line) {
			EXPECT_NE(out.find(c.line), std::string::npos) << out;
		} else {
			EXPECT_EQ(out, "");
		}
	}
	LogCapture log;
	EXPECT_EQ(util_find_attr(nullptr, BLOBMSG_TYPE_STRING, "role", nullptr), nullptr);
	EXPECT_NE(log.finish().find("ERR: 1th attr(role) not found\n"), std::string::npos);
}

/* Members that lie about their lengths end the scan or are passed over; the
 * walk never reads outside the table. */
TEST(FindAttrBadBlob, LengthsAreCheckedBeforeNamesAreRead)
{
	auto be32 = [](uint32_t v) { return cpu_to_be32(v); };
	const struct {
		const char *what;
		std::vector<uint32_t> words; /* root payload, host order, stored big-endian */
	} cases[] = {
	        /* extended string "a" whose length runs past the root */
	        {"member too long", {0x83000040u, 0x00016100u}},
	        /* raw length 2: padded to 4 (its own header), no name inside */
	        {"member shorter than a header", {0x83000002u}},
	        /* name length 0x7fff inside an 8-byte member */
	        {"name longer than member", {0x83000008u, 0x7fff6100u}},
	        /* plain (not extended) attribute: has no name */
	        {"not extended", {0x03000008u, 0x00016100u}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<uint32_t> buf;
		buf.push_back(be32(static_cast<uint32_t>(4 + 4 * c.words.size())));
		for (uint32_t w : c.words)
			buf.push_back(be32(w));
		auto *root = reinterpret_cast<struct blob_attr *>(buf.data());
		LogCapture log;
		EXPECT_EQ(util_find_attr(root, BLOBMSG_TYPE_STRING, "a", nullptr), nullptr);
		EXPECT_NE(log.finish().find("1th attr(a) not found"), std::string::npos);
	}
}

/* A member of the right type whose payload does not fit it (a string without
 * its NUL) is not handed out: callers read it as a C string. */
TEST(FindAttrBadBlob, MalformedFinalAttributeIsRefusedSilently)
{
	/* string "role", 4-byte name without its NUL and no payload */
	std::vector<uint32_t> buf = {cpu_to_be32(16u), cpu_to_be32(0x8300000cu),
	                             cpu_to_be32(0x0004726fu), cpu_to_be32(0x6c6501f7u)};
	auto *root = reinterpret_cast<struct blob_attr *>(buf.data());
	LogCapture log;
	EXPECT_EQ(util_find_attr(root, BLOBMSG_TYPE_STRING, "role", nullptr), nullptr);
	EXPECT_EQ(log.finish(), "");
}

} // namespace
