/* JSON text to blobmsg and back. */
#include <gtest/gtest.h>

extern "C" {
#include <libubox/blobmsg_json.h>
}

#include <json.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "unit/platform/ubox/blob_test_util.h"

using namespace blobtest;

namespace
{

std::string take(char *s)
{
	std::string out = s ? s : "<null>";
	free(s);
	return out;
}

std::string compact(blob_attr *a, bool list = true)
{
	return take(blobmsg_format_json(a, list));
}

TEST(BlobmsgJson, MembersMapToTypesAndWidths)
{
	struct {
		const char *json;
		int type;
		const char *back; /* compact text of the whole object */
	} cases[] = {
	        {R"({"v":{"a":1}})", BLOBMSG_TYPE_TABLE, R"({"v":{"a":1}})"},
	        {R"({"v":[1,"x",[]]})", BLOBMSG_TYPE_ARRAY, R"({"v":[1,"x",[]]})"},
	        {R"({"v":"a\u00e9\n"})", BLOBMSG_TYPE_STRING, "{\"v\":\"a\xc3\xa9\\n\"}"},
	        {R"({"v":true})", BLOBMSG_TYPE_INT8, R"({"v":true})"},
	        {R"({"v":false})", BLOBMSG_TYPE_INT8, R"({"v":false})"},
	        {R"({"v":0})", BLOBMSG_TYPE_INT32, R"({"v":0})"},
	        {R"({"v":2147483647})", BLOBMSG_TYPE_INT32, R"({"v":2147483647})"},
	        {R"({"v":-2147483648})", BLOBMSG_TYPE_INT32, R"({"v":-2147483648})"},
	        {R"({"v":2147483648})", BLOBMSG_TYPE_INT64, R"({"v":2147483648})"},
	        {R"({"v":-2147483649})", BLOBMSG_TYPE_INT64, R"({"v":-2147483649})"},
	        {R"({"v":99999999999999999999})", BLOBMSG_TYPE_INT64,
	         R"({"v":9223372036854775807})"},
	        {R"({"v":1.5})", BLOBMSG_TYPE_DOUBLE, R"({"v":1.500000})"},
	        {R"({"v":1e2})", BLOBMSG_TYPE_DOUBLE, R"({"v":100.000000})"},
	        {R"({"v":null})", BLOBMSG_TYPE_UNSPEC, R"({"v":null})"},
	};
	for (const auto &c : cases) {
		buf b(0);
		ASSERT_TRUE(blobmsg_add_json_from_string(b.get(), c.json)) << c.json;
		blob_attr *v = static_cast<blob_attr *>(blob_data(b->head));
		EXPECT_STREQ(blobmsg_name(v), "v") << c.json;
		EXPECT_EQ(blobmsg_type(v), c.type) << c.json;
		EXPECT_TRUE(blobmsg_check_attr(v, true)) << c.json;
		EXPECT_EQ(compact(b->head), c.back) << c.json;
	}
}

TEST(BlobmsgJson, MembersAreAppendedInOrderWithArrayNamesEmpty)
{
	buf b(0);
	ASSERT_TRUE(blobmsg_add_json_from_string(b.get(), R"({"status": 7, "desc": "ONLINE"})"));
	EXPECT_EQ(b.data(), hex("00 00 00 2c"
	                        "85 00 00 14 00 06 73 74 61 74 75 73 00 00 00 00 00 00 00 07"
	                        "83 00 00 13 00 04 64 65 73 63 00 00 4f 4e 4c 49 4e 45 00 00"));

	buf c(0);
	ASSERT_TRUE(blobmsg_add_json_from_string(c.get(), R"({"a":[true]})"));
	EXPECT_EQ(c.data(), hex("00 00 00 18"
	                        "81 00 00 14 00 01 61 00"
	                        "87 00 00 09 00 00 00 00 01 00 00 00"));
}

TEST(BlobmsgJson, OnlyAnObjectIsAccepted)
{
	const char *bad[] = {
	        "[1,2]",
	        "\"text\"",
	        "42",
	        "null",
	        "true",
	        "",
	        "   ",
	        "{",
	        "{\"a\":}",
	        "{\"a\" 1}",
	        "{\"a\":[1,}",
	        "not json",
	        "{\"a\":\"unterminated}",
	};
	for (const char *text : bad) {
		buf b(0);
		EXPECT_FALSE(blobmsg_add_json_from_string(b.get(), text)) << text;
		EXPECT_EQ(blob_raw_len(b->head), 4u) << text;
	}
	buf b(0);
	EXPECT_FALSE(blobmsg_add_json_from_string(b.get(), nullptr));
	EXPECT_TRUE(blobmsg_add_json_from_string(b.get(), "{}"));
	EXPECT_EQ(blob_raw_len(b->head), 4u);
}

struct temp_file {
	std::string path;
	explicit temp_file(const std::string &content)
	{
		char tmpl[] = "/tmp/blobmsg_json_test.XXXXXX";
		int fd = mkstemp(tmpl);
		path = tmpl;
		if (fd >= 0) {
			if (write(fd, content.data(), content.size()) !=
			    static_cast<ssize_t>(content.size()))
				path.clear();
			close(fd);
		}
	}
	~temp_file()
	{
		unlink(path.c_str());
	}
};

TEST(BlobmsgJson, FromFile)
{
	struct {
		const char *content;
		bool ok;
	} cases[] = {
	        {"{\"k\": \"v\", \"n\": [1]}\n", true},
	        {"", false},
	        {"[1]", false},
	        {"{\"k\": ", false},
	};
	for (const auto &c : cases) {
		temp_file f(c.content);
		ASSERT_FALSE(f.path.empty());
		buf b(0);
		errno = 0;
		EXPECT_EQ(blobmsg_add_json_from_file(b.get(), f.path.c_str()), c.ok) << c.content;
		EXPECT_EQ(errno, 0) << c.content;
		if (c.ok)
			EXPECT_EQ(compact(b->head), R"({"k":"v","n":[1]})");
		else
			EXPECT_EQ(blob_raw_len(b->head), 4u) << c.content;
	}

	std::string big = "{\"k\":\"" + std::string(20000, 'x') + "\"}";
	temp_file f(big);
	buf b(0);
	ASSERT_TRUE(blobmsg_add_json_from_file(b.get(), f.path.c_str()));
	EXPECT_EQ(compact(b->head), big);

	errno = 0;
	EXPECT_FALSE(blobmsg_add_json_from_file(b.get(), "/nonexistent/blobmsg.json"));
	EXPECT_EQ(errno, ENOENT);
}

TEST(BlobmsgJson, RoundTripIsIdentity)
{
	const char *doc = R"({"s":"a\"b\\c\/d\b\f\n\r\t\u0001é","t":true,"f":false,)"
	                  R"("i":-5,"big":-9000000000,"d":-0.5,"n":null,"e":{},"a":[],)"
	                  R"("nest":{"arr":[[1,{"x":[null]}],"y",2.25],"z":{"w":0}}})";
	buf b(0);
	ASSERT_TRUE(blobmsg_add_json_from_string(b.get(), doc));
	std::string text = compact(b->head);
	buf c(0);
	ASSERT_TRUE(blobmsg_add_json_from_string(c.get(), text.c_str())) << text;
	EXPECT_EQ(b.data(), c.data()) << text;
	EXPECT_EQ(compact(c->head), text);
	EXPECT_EQ(text, "{\"s\":\"a\\\"b\\\\c/d\\b\\u000c\\n\\r\\t\\u0001\xc3\xa9\",\"t\":true,"
	                "\"f\":false,\"i\":-5,\"big\":-9000000000,\"d\":-0.500000,\"n\":null,"
	                "\"e\":{},\"a\":[],\"nest\":{\"arr\":[[1,{\"x\":[null]}],\"y\",2.250000],"
	                "\"z\":{\"w\":0}}}");

	/* indented text parses back to the same message as well */
	buf d(0);
	ASSERT_TRUE(blobmsg_add_json_from_string(
	        d.get(), take(blobmsg_format_json_indent(b->head, true, 0)).c_str()));
	EXPECT_EQ(b.data(), d.data());
}

TEST(BlobmsgJson, FormatFollowsListFlagRootAndWidths)
{
	buf plain(0), table(BLOBMSG_TYPE_TABLE), arr_root(BLOBMSG_TYPE_ARRAY);
	for (buf *b : {&plain, &table, &arr_root}) {
		blobmsg_add_u32(b->get(), "status", 7);
		blobmsg_add_string(b->get(), "desc", "ONLINE");
	}
	EXPECT_EQ(compact(plain->head), R"({"status":7,"desc":"ONLINE"})");
	EXPECT_EQ(compact(plain->head, false), "null");
	EXPECT_EQ(compact(table->head, false), R"({"status":7,"desc":"ONLINE"})");
	EXPECT_EQ(compact(arr_root->head), R"({"status":7,"desc":"ONLINE"})");

	buf b(0);
	void *a = blobmsg_open_array(b.get(), "list");
	blobmsg_add_u32(b.get(), "ignored", 4294967295u);
	blobmsg_add_u16(b.get(), nullptr, 65535);
	blobmsg_add_u64(b.get(), nullptr, 0x8000000000000000ull);
	blobmsg_add_u8(b.get(), nullptr, 2);
	blobmsg_add_double(b.get(), nullptr, 1e20);
	blobmsg_close_array(b.get(), a);
	void *t = blobmsg_open_table(b.get(), "t");
	blobmsg_add_u32(b.get(), "", 1);
	blobmsg_add_string(b.get(), "q\"", "/\x7f\x1f");
	blobmsg_close_table(b.get(), t);
	blob_attr *list = static_cast<blob_attr *>(blob_data(b->head));
	blob_attr *tbl = blob_next(list);

	EXPECT_EQ(compact(list), "[-1,-1,-9223372036854775808,true,100000000000000000000.000000]");
	EXPECT_EQ(compact(list, false),
	          R"("list":[-1,-1,-9223372036854775808,true,100000000000000000000.000000])");
	EXPECT_EQ(compact(tbl), "{1,\"q\\\"\":\"/\x7f\\u001f\"}");
	EXPECT_EQ(take(blobmsg_format_json_value(tbl)), "{1,\"q\\\"\":\"/\x7f\\u001f\"}");
	EXPECT_EQ(take(blobmsg_format_json_value(
	                  blob_next(static_cast<blob_attr *>(blobmsg_data(list))))),
	          "-1");

	buf empty(0);
	EXPECT_EQ(compact(empty->head), "{}");
}

std::string format_double(double d)
{
	buf b(0);
	blobmsg_add_double(b.get(), "", d);
	return take(blobmsg_format_json_value(static_cast<blob_attr *>(blob_data(b->head))));
}

std::string printf_double(double d)
{
	char text[400];
	snprintf(text, sizeof(text), "%lf", d);
	return text;
}

TEST(BlobmsgJson, DoublesPrintAsPrintfDoes)
{
	const double values[] = {0.0,
	                         -0.0,
	                         0.5,
	                         -2.25,
	                         1.0 / 128,
	                         3.0 / 128,
	                         1e20,
	                         -1e-7,
	                         0.42,
	                         1.0 / 3,
	                         1e300,
	                         9007199254740991.0,
	                         9007199254740992.0,
	                         1.0 / 1048576,
	                         1.0 / 2097152,
	                         -123456.75};
	for (double d : values)
		EXPECT_EQ(format_double(d), printf_double(d)) << d;
	EXPECT_EQ(format_double(1.0 / 128), "0.007812") << "a tie rounds to even";
	EXPECT_EQ(format_double(3.0 / 128), "0.023438");
	for (uint32_t f = 0; f < (1u << 20); f += 4099) {
		for (double whole : {0.0, 7.0, -65536.0, 4294967296.0}) {
			double d = whole + (whole < 0 ? -1.0 : 1.0) * f / 1048576.0;
			ASSERT_EQ(format_double(d), printf_double(d)) << d;
		}
	}
}

TEST(BlobmsgJson, IndentedTexts)
{
	buf b(0);
	blobmsg_add_u32(b.get(), "status", 7);
	blobmsg_add_string(b.get(), "desc", "ONLINE");
	EXPECT_EQ(take(blobmsg_format_json_indent(b->head, true, 0)),
	          "{\n\t\"status\": 7,\n\t\"desc\": \"ONLINE\"\n}");
	EXPECT_EQ(take(blobmsg_format_json_indent(b->head, true, 1)),
	          "{\n\t\t\"status\": 7,\n\t\t\"desc\": \"ONLINE\"\n\t}");
	EXPECT_EQ(take(blobmsg_format_json_indent(b->head, true, -1)),
	          R"({"status":7,"desc":"ONLINE"})");

	buf empty(0);
	EXPECT_EQ(take(blobmsg_format_json_indent(empty->head, true, 0)), "{\n\t\n}");

	buf n(0);
	void *t = blobmsg_open_table(n.get(), "t");
	blobmsg_close_table(n.get(), t);
	void *a = blobmsg_open_array(n.get(), "a");
	blobmsg_add_u8(n.get(), nullptr, 0);
	blobmsg_close_array(n.get(), a);
	EXPECT_EQ(take(blobmsg_format_json_indent(n->head, true, 0)),
	          "{\n\t\"t\": {\n\t\t\n\t},\n\t\"a\": [\n\t\tfalse\n\t]\n}");

	/* tabs stop growing at 16 levels */
	buf deep(0);
	void *c[20];
	for (void *&x : c)
		x = blobmsg_open_array(deep.get(), nullptr);
	for (int i = 19; i >= 0; i--)
		blobmsg_close_array(deep.get(), c[i]);
	std::string text = take(blobmsg_format_json_indent(deep->head, true, 0));
	EXPECT_EQ(text.find(std::string(17, '\t')), std::string::npos);
	EXPECT_NE(text.find("[\n" + std::string(16, '\t') + "[\n" + std::string(16, '\t') + "["),
	          std::string::npos);
}

TEST(BlobmsgJson, InvalidMembersAreLeftOutCleanly)
{
	buf b(0);
	blobmsg_add_u32(b.get(), "a", 1);
	blobmsg_add_string(b.get(), "bad", "x");
	blobmsg_add_u32(b.get(), "c", 3);
	bytes msg = b.data();
	msg[4 + 12 + 4 + 8 + 1] = 'y'; /* the NUL ending "x" */
	exact m(msg);
	EXPECT_EQ(compact(m.attr()), R"({"a":1,"c":3})");
}

const char *hide_strings(void *priv, blob_attr *a)
{
	++*static_cast<int *>(priv);
	return blobmsg_type(a) == BLOBMSG_TYPE_STRING ? "\"***\"" : nullptr;
}

TEST(BlobmsgJson, CallbackReplacesValuesButNotTheTopElement)
{
	buf b(BLOBMSG_TYPE_TABLE);
	blobmsg_add_string(b.get(), "user", "u");
	blobmsg_add_string(b.get(), "pass", "secret");
	blobmsg_add_u32(b.get(), "n", 2);
	int calls = 0;
	EXPECT_EQ(take(blobmsg_format_json_with_cb(b->head, false, hide_strings, &calls, -1)),
	          R"({"user":"***","pass":"***","n":2})");
	EXPECT_EQ(calls, 3);
}

TEST(BlobmsgJson, OverlyDeepNestingFailsInsteadOfOverflowing)
{
	buf b(0);
	std::vector<void *> c;
	for (int i = 0; i < 5000; i++)
		c.push_back(blobmsg_open_table(b.get(), nullptr));
	while (!c.empty()) {
		blobmsg_close_table(b.get(), c.back());
		c.pop_back();
	}
	EXPECT_EQ(blobmsg_format_json(b->head, true), nullptr);

	/* JSON deeper than the parser allows is refused as malformed */
	std::string deep = "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
	buf d(0);
	EXPECT_FALSE(blobmsg_add_json_from_string(d.get(), deep.c_str()));
}

TEST(BlobmsgJson, ElementAndObjectFromJsonC)
{
	json_object *o = json_tokener_parse(R"({"x":[1,2]})");
	ASSERT_NE(o, nullptr);
	buf b(0);
	EXPECT_TRUE(blobmsg_add_object(b.get(), o));
	EXPECT_TRUE(blobmsg_add_json_element(b.get(), "whole", o));
	EXPECT_FALSE(blobmsg_add_object(b.get(), json_object_object_get(o, "x")));
	EXPECT_EQ(compact(b->head), R"({"x":[1,2],"whole":{"x":[1,2]}})");
	json_object_put(o);
}

} // namespace
