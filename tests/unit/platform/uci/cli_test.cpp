// The uci command-line client, run as a real program on a sample config.
#include "cli_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace
{

class UciCli : public UciCliDir
{
      protected:
	void SetUp() override
	{
		UciCliDir::SetUp();
		write_config("netcfg", "config interface 'wan'\n"
		                       "\toption proto 'dhcp'\n"
		                       "\toption wan_type dslite # comment\n"
		                       "\tlist dns '1.1.1.1'\n"
		                       "\tlist dns \"8.8.8.8\"\n"
		                       "\toption quote \"it's \\\"so\\\"\"\n"

		                       "\n"
		                       "config device\n"
		                       "\toption name 'br-lan'\n"
		                       "config device\n"
		                       "\toption name 'br-guest'\n");
		write_config("other", "config t named\n");
		write_config("lists", "config t l\n"
		                      "\tlist words one\n"
		                      "\tlist words 'two words'\n"
		                      "\tlist words \"it's\"\n"
		                      "\tlist words ''\n");
	}
};

const char netcfg_show[] = "netcfg.wan=interface\n"
                           "netcfg.wan.proto='dhcp'\n"
                           "netcfg.wan.wan_type='dslite'\n"
                           "netcfg.wan.dns='1.1.1.1' '8.8.8.8'\n"
                           "netcfg.wan.quote='it'\\''s \"so\"'\n"

                           "netcfg.@device[0]=device\n"
                           "netcfg.@device[0].name='br-lan'\n"
                           "netcfg.@device[1]=device\n"
                           "netcfg.@device[1].name='br-guest'\n";

const std::string lists_show = "lists.l=t\n"
                               "lists.l.words='one' 'two words' 'it'\\''s' ''\n";

TEST_F(UciCli, ShowAndGet)
{
	struct {
		const char *args;
		std::string out;
	} cases[] = {
	        {"show", lists_show + netcfg_show + "other.named=t\n"},
	        {"show lists", lists_show},
	        {"show netcfg", netcfg_show},
	        {"show netcfg.wan.dns", "netcfg.wan.dns='1.1.1.1' '8.8.8.8'\n"},
	        // asked for by itself, an anonymous section shows its real name
	        {"show netcfg.@device[-1]",
	         "netcfg.cfg030f15=device\nnetcfg.cfg030f15.name='br-guest'\n"},
	        {"show netcfg.@device[0].name", "netcfg.cfg020f15.name='br-lan'\n"},
	        {"-X show netcfg.@device[0]",
	         "netcfg.cfg020f15=device\nnetcfg.cfg020f15.name='br-lan'\n"},
	        {"show other.named", "other.named=t\n"},
	        {"get netcfg.wan.proto", "dhcp\n"},
	        {"get netcfg.wan.dns", "1.1.1.1 8.8.8.8\n"},
	        {"get lists.l.words", "one 'two words' it's \n"},
	        {"get netcfg", ""},
	        {"-q get netcfg", ""},
	        {"get netcfg.wan", "interface\n"},
	        {"get netcfg.@device[1].name", "br-guest\n"},
	        {"get netcfg.cfg020f15.name", "br-lan\n"},
	        {"get \"netcfg.wan.quote\"", "it's \"so\"\n"},
	};
	for (const auto &c : cases) {
		CliRun r = uci(c.args);
		EXPECT_EQ(r.status, 0) << c.args;
		EXPECT_EQ(r.out, c.out) << c.args;
		EXPECT_EQ(r.err, "") << c.args;
	}
}

// Errors start with the program's name as invoked ("@" below).
TEST_F(UciCli, Failures)
{
	write_config("broken", "config t s\n option a 'open\n");
	struct {
		const char *args;
		int status;
		const char *err; // exact, or a prefix when it ends with "*"
	} cases[] = {
	        {"get netcfg.wan.nope", 1, "@: Entry not found\n"},
	        {"get netcfg.nosec.proto", 1, "@: Entry not found\n"},
	        {"get nopkg.wan.proto", 1, "@: Entry not found\n"},
	        {"show netcfg.nosec", 1, "@: Entry not found\n"},
	        {"show nopkg", 1, "@: Entry not found\n"},
	        {"-q get netcfg.wan.nope", 1, ""},
	        {"get netcfg.@device[9]", 1, "@: Entry not found\n"},
	        {"get netcfg.wan.proto=x", 1, ""},
	        {"get broken.s.a", 1,
	         "@: Parse error (EOF with unterminated ') at line 2, byte 10\n"},
	        {"get", 255, "Usage: *"},
	        {"frobnicate", 255, "Usage: *"},
	        {"", 0, "Usage: *"},
	        {"help", 0, "Usage: *"},
	        {"-Z show", 0, "*"},
	};
	for (const auto &c : cases) {
		CliRun r = uci(c.args);
		EXPECT_EQ(r.status, c.status) << c.args;
		EXPECT_EQ(r.out, "") << c.args;
		std::string want = c.err;
		if (want.rfind("@", 0) == 0)
			want = UCI_CLI + want.substr(1);
		if (!want.empty() && want.back() == '*')
			EXPECT_EQ(r.err.substr(0, want.size() - 1), want.substr(0, want.size() - 1))
			        << c.args;
		else
			EXPECT_EQ(r.err, want) << c.args;
	}
}

// Every value show prints, read back by a shell, is what get returns.
TEST_F(UciCli, ShowRoundTripsThroughShell)
{
	CliRun all = uci("show netcfg");
	ASSERT_EQ(all.status, 0);
	std::istringstream lines(all.out);
	std::string line;
	int options = 0;
	while (std::getline(lines, line)) {
		size_t eq = line.find('=');
		ASSERT_NE(eq, std::string::npos) << line;
		std::string key = line.substr(0, eq), shown = line.substr(eq + 1);
		if (std::count(key.begin(), key.end(), '.') < 2)
			continue;
		options++;
		write("value.sh", "set -- " + shown + "\nprintf '%s\\n' \"$*\"\n");
		std::string cmd = "sh '" + root + "/value.sh' >'" + root + "/sh_out'";
		ASSERT_EQ(std::system(cmd.c_str()), 0);
		CliRun got = uci("get '" + key + "'");
		EXPECT_EQ(got.status, 0) << key;
		EXPECT_EQ(got.out, slurp(root + "/sh_out")) << key;
	}
	EXPECT_EQ(options, 6);
}

// One broken package does not hide the others from "show"; lenient mode
// reports a bad line without the program's name and loads the rest.
TEST_F(UciCli, BrokenPackages)
{
	write_config("broken", "config t s\n bogus\n option a 1\n");
	CliRun all = uci("show");
	EXPECT_EQ(all.status, 0);
	EXPECT_EQ(all.out, lists_show + netcfg_show + "other.named=t\n");
	EXPECT_EQ(all.err,
	          std::string(UCI_CLI) + ": Parse error (invalid command) at line 2, byte 1\n");

	CliRun lenient = uci("-S show broken");
	EXPECT_EQ(lenient.status, 0);
	EXPECT_EQ(lenient.out, "broken.s=t\nbroken.s.a='1'\n");
	EXPECT_EQ(lenient.err, "Parse error (invalid command) at line 2, byte 1\n");
	EXPECT_EQ(uci("-q show").err, "");
}

// Messages name the program as it was invoked.
TEST_F(UciCli, MessagesNameTheProgramAsInvoked)
{
	std::string bin = root + "/bin";
	ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
	ASSERT_EQ(symlink(UCI_CLI, (bin + "/uci").c_str()), 0);
	ASSERT_EQ(symlink(UCI_CLI, (bin + "/cfgtool").c_str()), 0);
	for (const char *name : {"uci", "cfgtool"}) {
		std::string cmd = "PATH='" + bin + "' " + name + " -c '" + confdir +
		                  "' get netcfg.nope.x 2>'" + root + "/err'";
		int st = std::system(cmd.c_str());
		EXPECT_EQ(WEXITSTATUS(st), 1);
		EXPECT_EQ(slurp(root + "/err"), std::string(name) + ": Entry not found\n");
	}
}

} // namespace
