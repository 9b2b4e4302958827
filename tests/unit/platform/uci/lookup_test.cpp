// uci_lookup_next, the inline helpers and uci_lookup_ptr, from C++ as the daemon uses them.
#include "uci_fixture.h"

#include <cstring>
#include <vector>

namespace
{

class UciLookup : public UciDir
{
      protected:
	void SetUp() override
	{
		UciDir::SetUp();
		write_config("net", "config interface wan\n option proto dhcp\n list dns a\n"
		                    "config device\n option name br0\n"
		                    "config interface lan\n"
		                    "config device\n option name br1\n");
	}
};

TEST_F(UciLookup, NextAndHelpers)
{
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx, "net", &p), UCI_OK);
	uci_element *e = &p->e;
	EXPECT_EQ(uci_lookup_next(ctx, &e, &p->sections, "lan"), UCI_OK);
	ASSERT_NE(e, nullptr);
	EXPECT_STREQ(uci_to_section(e)->type, "interface");
	EXPECT_EQ(uci_lookup_next(ctx, &e, &p->sections, "nope"), UCI_ERR_NOTFOUND);
	EXPECT_EQ(e, nullptr);
	EXPECT_EQ(ctx->err, UCI_ERR_NOTFOUND);
	EXPECT_EQ(uci_lookup_next(ctx, &e, &ctx->root, "net"), UCI_OK);
	EXPECT_EQ(uci_to_package(e), p);

	uci_section *wan = uci_lookup_section(ctx, p, "wan");
	ASSERT_NE(wan, nullptr);
	EXPECT_STREQ(uci_lookup_option_string(ctx, wan, "proto"), "dhcp");
	EXPECT_EQ(uci_lookup_option_string(ctx, wan, "dns"), nullptr); // a list
	EXPECT_EQ(uci_lookup_option_string(ctx, wan, "nope"), nullptr);
	ASSERT_NE(uci_lookup_option(ctx, wan, "dns"), nullptr);
	EXPECT_EQ(uci_lookup_option(ctx, wan, "dns")->type, UCI_TYPE_LIST);
	EXPECT_EQ(uci_lookup_section(ctx, p, "nope"), nullptr);
	EXPECT_EQ(uci_lookup_package(ctx, "nope"), nullptr);
}

struct PtrCase {
	const char *str;
	bool extended;
	int rc;
	bool complete;
	uci_type target;
	const char *section; // name the pointer ends up with
	const char *found;   // name of ptr.last, or nullptr
	const char *value;
};

const PtrCase ptr_cases[] = {
        {"net", false, UCI_OK, true, UCI_TYPE_PACKAGE, nullptr, "net", nullptr},
        {"net.wan", false, UCI_OK, true, UCI_TYPE_SECTION, "wan", "wan", nullptr},
        {"net.wan.proto", false, UCI_OK, true, UCI_TYPE_OPTION, "wan", "proto", nullptr},
        {"net.wan.proto=static", false, UCI_OK, true, UCI_TYPE_OPTION, "wan", "proto", "static"},
        {"net.wan.x=a.b=c", false, UCI_OK, false, UCI_TYPE_OPTION, "wan", "wan", "a.b=c"},
        {"net.nosec", false, UCI_OK, false, UCI_TYPE_SECTION, "nosec", "net", nullptr},
        {"net.nosec.opt", false, UCI_OK, false, UCI_TYPE_OPTION, "nosec", "net", nullptr},
        {"net.@device[0].name", true, UCI_OK, true, UCI_TYPE_OPTION, "cfg020f15", "name", nullptr},
        {"net.@device[1]", true, UCI_OK, true, UCI_TYPE_SECTION, "cfg040f15", "cfg040f15", nullptr},
        {"net.@device[-1]", true, UCI_OK, true, UCI_TYPE_SECTION, "cfg040f15", "cfg040f15",
         nullptr},
        {"net.@device[-2]", true, UCI_OK, true, UCI_TYPE_SECTION, "cfg020f15", "cfg020f15",
         nullptr},
        {"net.@[2]", true, UCI_OK, true, UCI_TYPE_SECTION, "lan", "lan", nullptr},
        {"net.@device[2]", true, UCI_OK, false, UCI_TYPE_SECTION, "@device[2]", "net", nullptr},
        {"net.@device[-3]", true, UCI_OK, false, UCI_TYPE_SECTION, "@device[-3]", "net", nullptr},
        {"net.@nosuch[0]", true, UCI_OK, false, UCI_TYPE_SECTION, "@nosuch[0]", "net", nullptr},
        {"missing.wan", false, UCI_ERR_NOTFOUND, false, UCI_TYPE_UNSPEC, nullptr, nullptr, nullptr},
        // a bad section part is an invalid argument, a bad path otherwise a parse error
        {"net.@device[0]", false, UCI_ERR_INVAL, false, UCI_TYPE_UNSPEC, nullptr, nullptr, nullptr},
        {"net.@device[x]", true, UCI_ERR_INVAL, false, UCI_TYPE_UNSPEC, nullptr, nullptr, nullptr},
        {"net.@device[0", true, UCI_ERR_INVAL, false, UCI_TYPE_UNSPEC, nullptr, nullptr, nullptr},
        {"net.@device", true, UCI_ERR_INVAL, false, UCI_TYPE_UNSPEC, nullptr, nullptr, nullptr},
        {"net..proto", false, UCI_ERR_INVAL, false, UCI_TYPE_UNSPEC, nullptr, nullptr, nullptr},
        {"net.", false, UCI_ERR_INVAL, false, UCI_TYPE_UNSPEC, nullptr, nullptr, nullptr},
        {"net.l*n.proto", false, UCI_ERR_INVAL, false, UCI_TYPE_UNSPEC, nullptr, nullptr, nullptr},
        {"net.wan-x", false, UCI_ERR_INVAL, false, UCI_TYPE_UNSPEC, nullptr, nullptr, nullptr},
        {"net.a.b.c", false, UCI_ERR_PARSE, false, UCI_TYPE_UNSPEC, nullptr, nullptr, nullptr},
        {"", false, UCI_ERR_PARSE, false, UCI_TYPE_UNSPEC, nullptr, nullptr, nullptr},
};

void PrintTo(const PtrCase &c, std::ostream *os)
{
	*os << '"' << c.str << '"';
}

class UciLookupPtr : public UciLookup, public ::testing::WithParamInterface<PtrCase>
{
};

TEST_P(UciLookupPtr, Resolves)
{
	const PtrCase &c = GetParam();
	std::vector<char> buf(c.str, c.str + strlen(c.str) + 1);
	uci_ptr ptr{};
	ASSERT_EQ(uci_lookup_ptr(ctx, &ptr, buf.data(), c.extended), c.rc);
	EXPECT_EQ(ctx->err, c.rc);
	if (c.rc != UCI_OK)
		return;
	EXPECT_TRUE(ptr.flags & uci_ptr::UCI_LOOKUP_DONE);
	EXPECT_EQ(bool(ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE), c.complete);
	EXPECT_EQ(bool(ptr.flags & uci_ptr::UCI_LOOKUP_EXTENDED),
	          std::strstr(c.str, ".@") != nullptr);
	EXPECT_EQ(ptr.target, c.target);
	EXPECT_STREQ(ptr.package, "net");
	ASSERT_NE(ptr.p, nullptr);
	EXPECT_STREQ(ptr.section, c.section);
	EXPECT_STREQ(ptr.value, c.value);
	ASSERT_NE(ptr.last, nullptr);
	EXPECT_STREQ(ptr.last->name, c.found);
	if (c.complete && c.target == UCI_TYPE_OPTION) {
		EXPECT_EQ(&ptr.o->e, ptr.last);
	}
	if (c.complete && c.target == UCI_TYPE_SECTION) {
		EXPECT_EQ(&ptr.s->e, ptr.last);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, UciLookupPtr, ::testing::ValuesIn(ptr_cases));

// The package is loaded on first use and reused afterwards; a bad file is a parse error.
TEST_F(UciLookup, PtrLoadsOnce)
{
	char a[] = "net.wan", b[] = "net.lan";
	uci_ptr first{}, second{};
	ASSERT_EQ(uci_lookup_ptr(ctx, &first, a, false), UCI_OK);
	ASSERT_EQ(uci_lookup_ptr(ctx, &second, b, false), UCI_OK);
	EXPECT_EQ(first.p, second.p);
	EXPECT_EQ(uci_lookup_package(ctx, "net"), first.p);

	// names filled in by the caller instead of a string
	uci_ptr named{};
	named.package = "net";
	named.section = "wan";
	named.option = "proto";
	ASSERT_EQ(uci_lookup_ptr(ctx, &named, nullptr, false), UCI_OK);
	ASSERT_NE(named.o, nullptr);
	EXPECT_STREQ(named.o->v.string, "dhcp");

	write_config("bad", "config t s\nbogus\n");
	char c[] = "bad.s";
	uci_ptr bad{};
	EXPECT_EQ(uci_lookup_ptr(ctx, &bad, c, false), UCI_ERR_PARSE);
	EXPECT_EQ(uci_lookup_ptr(nullptr, &bad, c, false), UCI_ERR_INVAL);
}

} // namespace
