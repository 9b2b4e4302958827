/*
 * Exercises the libubox string-keyed store on real instances, first with text values and then with
 * a blob attribute as the value. The callback given to kvlist_init tells the store how many bytes
 * of a value to copy, so it has to match the kind of value set later. Whole states are compared by
 * walking the store into a std::map, and kvlist_free ends each use.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

extern "C" {
#include <libubox/blob.h>
#include <libubox/kvlist.h>
}

namespace
{

std::map<std::string, std::string> contents(kvlist *kv)
{
	std::map<std::string, std::string> m;
	std::string prev;
	const char *name;
	void *value;
	kvlist_for_each(kv, name, value)
	{
		// prev starts out empty and the comparison is strict, so a repeated key fails here just
		// like a misplaced one.
		EXPECT_LT(prev, name) << "keys come in ascending order";
		prev = name;
		m[name] = static_cast<const char *>(value);
	}
	return m;
}

TEST(Kvlist, SetGetDeleteIterate)
{
	kvlist kv;
	kvlist_init(&kv, kvlist_strlen);

	for (const char *k : {"wan", "lan", "guest", "b", "a"})
		ASSERT_TRUE(kvlist_set(&kv, k, (std::string("v-") + k).c_str()));
	EXPECT_EQ(kv.avl.count, 5u);
	EXPECT_STREQ(static_cast<char *>(kvlist_get(&kv, "lan")), "v-lan");
	EXPECT_EQ(kvlist_get(&kv, "missing"), nullptr);

	/* the value is a copy, writable in place */
	auto *v = static_cast<char *>(kvlist_get(&kv, "a"));
	EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % 4, 0u);
	v[0] = 'V';

	/* replacing a key, also with its own stored value and key */
	ASSERT_TRUE(kvlist_set(&kv, "wan", "replaced"));
	const char *name;
	void *value;
	kvlist_for_each(&kv, name, value)
	{
		if (std::string(name) == "b") {
			ASSERT_TRUE(kvlist_set(&kv, name, value));
			// Leave the walk at once: the set may have replaced the entry that name and value
			// point into.
			break;
		}
	}

	EXPECT_TRUE(kvlist_delete(&kv, "guest"));
	EXPECT_FALSE(kvlist_delete(&kv, "guest"));
	EXPECT_EQ(contents(&kv),
	          (std::map<std::string, std::string>{
	                  {"a", "V-a"}, {"b", "v-b"}, {"lan", "v-lan"}, {"wan", "replaced"}}));

	kvlist_free(&kv);
	EXPECT_EQ(kv.avl.count, 0u);
	EXPECT_TRUE(contents(&kv).empty());
	/* still usable after free */
	ASSERT_TRUE(kvlist_set(&kv, "again", "x"));
	EXPECT_STREQ(static_cast<char *>(kvlist_get(&kv, "again")), "x");
	kvlist_free(&kv);
}

TEST(Kvlist, BlobValuesCopyTheirPaddedLength)
{
	blob_buf b{};
	ASSERT_EQ(blob_buf_init(&b, 0), 0);
	blob_attr *a = blob_put_string(&b, 1, "hello");
	ASSERT_NE(a, nullptr);

	kvlist kv;
	kvlist_init(&kv, kvlist_blob_len);
	EXPECT_EQ(kvlist_blob_len(&kv, a), static_cast<int>(blob_pad_len(a)));
	ASSERT_TRUE(kvlist_set(&kv, "k", a));
	// The source buffer goes away before the lookup, so the string can only match if the store
	// kept its own copy.
	blob_buf_free(&b);

	auto *copy = static_cast<blob_attr *>(kvlist_get(&kv, "k"));
	ASSERT_NE(copy, nullptr);
	EXPECT_STREQ(blob_get_string(copy), "hello");
	kvlist_free(&kv);
}

} // namespace
