#include <gtest/gtest.h>

#include <libubox/utils.h>

#include <string>

namespace
{

/* RFC 4648 section 10, plus bytes that use the last two symbols */
const struct {
	std::string raw, text;
} k_vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\0", 3), "+/8A"},
};

TEST(Base64, RoundTripsTheStandardVectors)
{
	for (const auto &v : k_vectors) {
		char text[64];
		ASSERT_EQ(
		        b64_encode(v.raw.data(), v.raw.size(), text, B64_ENCODE_LEN(v.raw.size())),
		        static_cast<int>(v.text.size()))
		        << v.text;
		EXPECT_EQ(std::string(text), v.text);

		char raw[64];
		ASSERT_EQ(b64_decode(v.text.c_str(), raw, B64_DECODE_LEN(v.text.size())),
		          static_cast<int>(v.raw.size()))
		        << v.text;
		EXPECT_EQ(std::string(raw, v.raw.size()), v.raw);
		EXPECT_EQ(raw[v.raw.size()], '\0') << v.text;
	}
}

TEST(Base64, DecodeSkipsWhitespaceAndRefusesWhatIsNotBase64)
{
	char out[32];
	EXPECT_EQ(b64_decode(" Zm9v\nYmE=\t", out, sizeof(out)), 5);
	EXPECT_STREQ(out, "fooba");

	for (const char *bad : {"Zm9", "Zg", "Zg=", "Z===", "=Zm9",
	                        "Zm9v=", "Zg==Zg==", "Zh==", "Zm9w=", "Zm-v", "Zm9v\x80"})
		EXPECT_EQ(b64_decode(bad, out, sizeof(out)), -1) << bad;
}

TEST(Base64, RefusesADestinationTooSmall)
{
	char out[8];
	EXPECT_EQ(b64_encode("foo", 3, out, 4), -1) << "no room for the NUL";
	EXPECT_EQ(b64_encode("foo", 3, out, 5), 4);
	EXPECT_EQ(b64_decode("Zm9vYmFy", out, 5), -1);
	EXPECT_EQ(b64_decode("Zm9vYmFy", out, 6), 6) << "fits without the NUL";
	EXPECT_EQ(std::string(out, 6), "foobar");
}

} // namespace
