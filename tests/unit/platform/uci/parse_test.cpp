// The config-file text format, loaded through uci_load from real files.
#include "uci_fixture.h"

namespace
{

using namespace std::string_literals;

struct FormatCase {
	const char *what;
	std::string text;
	const char *dump;
};

const FormatCase format_cases[] = {
        {"single quotes are literal and may span lines",
         "config t s\n option a 'x \\y # z'\n option b 'one\ntwo'\n",
         "s=t\ns.a=x \\y # z\ns.b=one\ntwo\n"},
        {"double quotes: backslash makes the next character literal, no C escapes",
         "config t s\n option a \"q\\\"b\\\\c\\t\"\n option b \"one\ntwo\"\n option c "
         "\"jo\\\nin\"\n",
         "s=t\ns.a=q\"b\\ct\ns.b=one\ntwo\ns.c=join\n"},
        {"unquoted words: backslash escapes, backslash-newline continues",
         "config t s\n option a x\\ y\n option b con\\\ntinued\n option c \\'\n",
         "s=t\ns.a=x y\ns.b=continued\ns.c='\n"},
        {"adjacent pieces concatenate", "config t s\n option a 'abc'\"def\"ghi\n",
         "s=t\ns.a=abcdefghi\n"},
        {"comments: whole lines, trailing, inside a word, not inside quotes",
         "# head\n  # indented\nconfig t s # trailing\n option a b#c\n option d 'e#f' #g\n#option "
         "h i\n",
         "s=t\ns.a=b\ns.d=e#f\n"},
        {"list items in order; list after option keeps the string as first item",
         "config t s\n list l a\n list l 'b c'\n option o x\n list o y\n",
         "s=t\ns.l=[a,b c]\ns.o=[x,y]\n"},
        {"option after list replaces it; repeated option keeps its position",
         "config t s\n list l a\n option x 1\n option l str\n option x 2\n",
         "s=t\ns.l=str\ns.x=2\n"},
        {"empty values neither create nor clear",
         "config t s\n option a ''\n option b \"\"\n option c\n option d v\n option d ''\n",
         "s=t\ns.d=v\n"},
        {"empty list items are items", "config t s\n list l a\n list l ''\n list m \"\"\n",
         "s=t\ns.l=[a,]\ns.m=[]\n"},
        {"anonymous names: ordinal counts named sections, hash of the type",
         "config t\nconfig x named\nconfig device\nconfig t ''\n",
         "~cfg01b619=t\nnamed=x\n~cfg030f15=device\n~cfg04b619=t\n"},
        {"a named section continues when used again",
         "config iface wan\n option a 1\n option b 2\nconfig iface lan\nconfig iface wan\n option "
         "a 3\n option c 4\n",
         "wan=iface\nwan.a=3\nwan.b=2\nwan.c=4\nlan=iface\n"},
        {"abbreviations and an ignored package line", "p other\nc t s\n\to a 1\n\tl b 2\n",
         "s=t\ns.a=1\ns.b=[2]\n"},
        {"CRLF line ends and tabs", "config\tt\ts\r\n\toption\ta\t'1'\r\n\r\n\toption b 2\r\n",
         "s=t\ns.a=1\ns.b=2\n"},
        {"section types may use any printable character", "config my-type.x s\n", "s=my-type.x\n"},
        {"a line that starts with NUL is skipped, to its end",
         "config t s\n\0 option a 'x\n option b y\n  \0option c z\n"s, "s=t\ns.b=y\n"},
        {"empty file", "", ""},
};

void PrintTo(const FormatCase &c, std::ostream *os)
{
	*os << c.what;
}

class UciFormat : public UciDir, public ::testing::WithParamInterface<FormatCase>
{
};

TEST_P(UciFormat, Loads)
{
	write_config("p", GetParam().text);
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx, "p", &p), UCI_OK) << error_text(ctx);
	EXPECT_EQ(dump(p), GetParam().dump);
}

INSTANTIATE_TEST_SUITE_P(Cases, UciFormat, ::testing::ValuesIn(format_cases));

// The network example: types, lists and a generated name in one package.
TEST_F(UciDir, NetworkExample)
{
	write_config("network", "config interface 'wan'\n"
	                        "\toption proto 'dhcp'\n"
	                        "\toption wan_type dslite      # comment\n"
	                        "\tlist dns '1.1.1.1'\n"
	                        "\tlist dns \"8.8.8.8\"\n"
	                        "\n"
	                        "config device\n"
	                        "\toption name 'br-lan'\n");
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx, "network", &p), UCI_OK);
	EXPECT_STREQ(p->e.name, "network");
	EXPECT_EQ(p->e.type, UCI_TYPE_PACKAGE);
	EXPECT_EQ(dump(p), "wan=interface\nwan.proto=dhcp\nwan.wan_type=dslite\n"
	                   "wan.dns=[1.1.1.1,8.8.8.8]\n~cfg020f15=device\ncfg020f15.name=br-lan\n");
	uci_section *s = uci_lookup_section(ctx, p, "wan");
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->package, p);
	uci_option *o = uci_lookup_option(ctx, s, "dns");
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(o->section, s);
	uci_element *item = list_to_element(o->v.list.next);
	EXPECT_EQ(item->type, UCI_TYPE_ITEM);
}

struct ErrorCase {
	std::string text;
	const char *reason;
	int line;
	int byte;
};

// The byte is the offset in the line where the fault begins.
const ErrorCase error_cases[] = {
        {"config t s\nfoo bar\n", "invalid command", 2, 0},
        {"option a b\n", "option/list command found before the first section", 1, 0},
        {"config t s\n\toption a b c\n", "too many arguments", 2, 12},
        {"config t s x y z\n", "too many arguments", 1, 11},
        {"config t bad-name\n", "invalid character in name field", 1, 9},
        {"config t s\n list 'a b' c\n", "invalid character in name field", 2, 6},
        {"config t s\n option '' c\n", "invalid character in name field", 2, 8},
        {"config\n", "invalid command", 1, 0},
        {"config 'a b' s\n", "invalid character in type field", 1, 7},
        {"config a x\nconfig b x\n",
         "section of different type overwrites prior section with same name", 2, 7},
        {"config t s\n option a 'open\n\n", "EOF with unterminated '", 2, 10},
        {"config t s\n option a \"open\\\"\n", "EOF with unterminated \"", 2, 10},
        {"package\n", "package without name", 1, 0},
        // a NUL cannot be part of a quoted value
        {"config t s\n option a 'x\0y'\n option b c\n"s, "EOF with unterminated '", 2, 10},
        {"config t s\n option a \"x\0y\"\n"s, "EOF with unterminated \"", 2, 10},
};

void PrintTo(const ErrorCase &c, std::ostream *os)
{
	*os << testing::PrintToString(c.text);
}

class UciSyntaxError : public UciDir, public ::testing::WithParamInterface<ErrorCase>
{
};

// Nothing of a bad file is loaded, and the error says why and where.
TEST_P(UciSyntaxError, FailsWholeLoad)
{
	const ErrorCase &c = GetParam();
	write_config("p", c.text);
	uci_package *p = nullptr;
	EXPECT_EQ(uci_load(ctx, "p", &p), UCI_ERR_PARSE);
	EXPECT_EQ(ctx->err, UCI_ERR_PARSE);
	EXPECT_EQ(p, nullptr);
	EXPECT_TRUE(uci_list_empty(&ctx->root));
	EXPECT_EQ(error_text(ctx, "load"), std::string("load: Parse error (") + c.reason +
	                                           ") at line " + std::to_string(c.line) +
	                                           ", byte " + std::to_string(c.byte));
}

INSTANTIATE_TEST_SUITE_P(Cases, UciSyntaxError, ::testing::ValuesIn(error_cases));

// Without the strict flag a bad command is skipped, and printed (without a
// program name) when asked to.
TEST_F(UciDir, LenientModeSkipsBadCommands)
{
	write_config("p", "config t s\n option a 1\n bogus x\n option b 2\nconfig t bad-name\n"
	                  " option c 3\nconfig t u\n option d 4\n");
	ctx->flags = UCI_FLAG_PERROR;
	testing::internal::CaptureStderr();
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx, "p", &p), UCI_OK);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(dump(p), "s=t\ns.a=1\ns.b=2\nu=t\nu.d=4\n");
	EXPECT_EQ(err, "Parse error (invalid command) at line 3, byte 1\n"
	               "Parse error (invalid character in name field) at line 5, byte 9\n"
	               "Parse error (option/list command found before the first section) at "
	               "line 6, byte 1\n");
}

// Bytes the format does not expect (NUL, high bytes) are values like any other or
// rejected as names, never a crash.
TEST_F(UciDir, OddBytes)
{
	write_config("p", "config t s\n option a x\0y\n option b '\xff\xfe'\n"s);
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx, "p", &p), UCI_OK);
	EXPECT_EQ(dump(p), "s=t\ns.a=x\ns.b=\xff\xfe\n");

	write_config("q", "config t s\n option a\0b x\n"s);
	EXPECT_EQ(uci_load(ctx, "q", &p), UCI_ERR_PARSE);
}

} // namespace
