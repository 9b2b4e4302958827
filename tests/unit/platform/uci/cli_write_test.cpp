// The uci client's changes, run as a real program: what each sequence of
// commands leaves in the config file and the delta file, and what "changes"
// and "show" print then.
#include "cli_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace
{

const char wt_config[] = "config iface 'lan'\n"
                         "\toption proto 'static'\n"
                         "\tlist dns '1.1.1.1'\n"
                         "\tlist dns '8.8.8.8'\n"
                         "\tlist dns '1.1.1.1'\n"
                         "config dev\n"
                         "\toption name 'br0'\n"
                         "config dev\n"
                         "\toption name 'br1'\n";

struct Step {
	const char *args;
	int status = 0;
	const char *out = ""; // nullptr: not checked
	const char *input = nullptr;
};

struct SeqCase {
	const char *what;
	std::vector<Step> steps;
	const char *file;    // the config file afterwards; nullptr: as it was
	const char *delta;   // the save directory's delta file ("" also when missing)
	const char *changes; // "uci changes wt"
	const char *show;    // "uci show wt"; nullptr: not checked
};

const char untouched_show[] = "wt.lan=iface\n"
                              "wt.lan.proto='static'\n"
                              "wt.lan.dns='1.1.1.1' '8.8.8.8' '1.1.1.1'\n"
                              "wt.@dev[0]=dev\n"
                              "wt.@dev[0].name='br0'\n"
                              "wt.@dev[1]=dev\n"
                              "wt.@dev[1].name='br1'\n";

const SeqCase seq_cases[] = {
        {"uncommitted changes are seen by every command and leave the file alone",
         {{"set wt.lan.proto=dhcp"},
          {"set 'wt.lan.host=it'\\''s here'"},
          {"add_list wt.lan.ntp=a"},
          {"add_list 'wt.lan.ntp=b c'"},
          {"get wt.lan.proto", 0, "dhcp\n"},
          {"get wt.lan.ntp", 0, "a 'b c'\n"},
          {"-d , get wt.lan.ntp", 0, "a,'b c'\n"}},
         nullptr,
         "wt.lan.proto='dhcp'\nwt.lan.host='it'\\''s here'\n|wt.lan.ntp='a'\n"
         "|wt.lan.ntp='b c'\n",
         "wt.lan.proto='dhcp'\nwt.lan.host='it'\\''s here'\nwt.lan.ntp+='a'\n"
         "wt.lan.ntp+='b c'\n",
         "wt.lan=iface\nwt.lan.proto='dhcp'\nwt.lan.dns='1.1.1.1' '8.8.8.8' '1.1.1.1'\n"
         "wt.lan.host='it'\\''s here'\nwt.lan.ntp='a' 'b c'\n"
         "wt.@dev[0]=dev\nwt.@dev[0].name='br0'\nwt.@dev[1]=dev\nwt.@dev[1].name='br1'\n"},
        {"commit writes every value quoted, drops anonymous names and empties the delta file",
         {{"set wt.lan.proto=dhcp"}, {"set wt.wan=iface"}, {"commit wt"}},
         "\nconfig iface 'lan'\n\toption proto 'dhcp'\n\tlist dns '1.1.1.1'\n"
         "\tlist dns '8.8.8.8'\n\tlist dns '1.1.1.1'\n\nconfig dev\n\toption name 'br0'\n\n"
         "config dev\n\toption name 'br1'\n\nconfig iface 'wan'\n\n",
         "",
         "",
         nullptr},
        {"add names the section from the creation counter; its name is recorded and kept",
         {{"set wt.new=iface"},
          {"add wt dev", 0, "cfg0569c4\n"},
          {"add wt t", 0, "cfg06b619\n"},
          {"set wt.@dev[-1].name=br2"},
          {"delete wt.@dev[0]"}},
         nullptr,
         "wt.new='iface'\n+wt.cfg0569c4='dev'\n+wt.cfg06b619='t'\nwt.cfg0569c4.name='br2'\n"
         "-wt.cfg0269c4\n",
         "wt.new='iface'\nwt.cfg0569c4='dev'\nwt.cfg06b619='t'\nwt.cfg0569c4.name='br2'\n"
         "-wt.cfg0269c4\n",
         "wt.lan=iface\nwt.lan.proto='static'\nwt.lan.dns='1.1.1.1' '8.8.8.8' '1.1.1.1'\n"
         "wt.@dev[0]=dev\nwt.@dev[0].name='br1'\nwt.new=iface\nwt.@dev[1]=dev\n"
         "wt.@dev[1].name='br2'\nwt.@t[0]=t\n"},
        {"list items go by index or by value; a string option ignores del_list",
         {{"delete wt.lan.dns=1"},
          {"del_list wt.lan.dns=1.1.1.1"},
          {"del_list wt.lan.proto=static"},
          {"del_list wt.lan.nope=x"},
          {"delete wt.@dev[1].name"},
          {"commit wt"}},
         "\nconfig iface 'lan'\n\toption proto 'static'\n\nconfig dev\n\toption name 'br0'\n\n"
         "config dev\n\n",
         "",
         "",
         nullptr},
        {"a list item deleted by index records the index; changes does not show it",
         {{"delete wt.lan.dns=2"}, {"get wt.lan.dns", 0, "1.1.1.1 8.8.8.8\n"}},
         nullptr,
         "-wt.lan.dns='2'\n",
         "-wt.lan.dns\n",
         nullptr},
        {"rename and reorder read like a set in changes, not in the delta file",
         {{"rename wt.lan=home"},
          {"rename wt.home.proto=mode"},
          {"rename wt.@dev[1]=second"},
          {"reorder wt.second=0"},
          {"reorder wt.second=0"},
          {"commit wt"},
          {"show wt", 0,
           "wt.second=dev\nwt.second.name='br1'\nwt.home=iface\nwt.home.mode='static'\n"
           "wt.home.dns='1.1.1.1' '8.8.8.8' '1.1.1.1'\nwt.@dev[1]=dev\n"
           "wt.@dev[1].name='br0'\n"}},
         "\nconfig dev 'second'\n\toption name 'br1'\n\nconfig iface 'home'\n"
         "\toption mode 'static'\n\tlist dns '1.1.1.1'\n\tlist dns '8.8.8.8'\n"
         "\tlist dns '1.1.1.1'\n\nconfig dev\n\toption name 'br0'\n\n",
         "",
         "",
         nullptr},
        {"the delta file keeps what changes shows ambiguously",
         {{"rename wt.lan=home"}, {"reorder wt.home=2"}, {"add wt dev", 0, "cfg0469c4\n"}},
         nullptr,
         "@wt.lan='home'\n^wt.home='2'\n+wt.cfg0469c4='dev'\n",
         "wt.lan='home'\nwt.home='2'\nwt.cfg0469c4='dev'\n",
         nullptr},
        {"an empty value deletes; the value already there records nothing",
         {{"set wt.lan.proto=static"},
          {"set wt.lan.proto="},
          {"set wt.lan.nope="},
          {"set wt.@dev[0]="},
          {"set wt.@dev[0]=dev"}},
         nullptr,
         "-wt.lan.proto\n-wt.cfg0269c4\n",
         "-wt.lan.proto\n-wt.cfg0269c4\n",
         "wt.lan=iface\nwt.lan.dns='1.1.1.1' '8.8.8.8' '1.1.1.1'\nwt.@dev[0]=dev\n"
         "wt.@dev[0].name='br1'\n"},
        {"revert drops an option's, a section's or all of a package's changes",
         {{"set wt.lan.proto=dhcp"},
          {"set wt.lan.mtu=1500"},
          {"set wt.@dev[0].name=x"},
          {"set wt.@dev[1].name=y"},
          {"revert wt.lan.mtu"},
          {"revert wt.@dev[1]"}},
         nullptr,
         "wt.lan.proto='dhcp'\nwt.cfg0269c4.name='x'\n",
         "wt.lan.proto='dhcp'\nwt.cfg0269c4.name='x'\n",
         nullptr},
        {"revert of the package empties its delta file, lines that do not apply too",
         {{"set wt.lan.proto=dhcp"}, {"rename wt.lan=bad-name"}, {"revert wt"}},
         nullptr,
         "",
         "",
         untouched_show},
        {"revert of a section keeps the lines that do not parse",
         {{"rename wt.lan=bad-name"}, {"set wt.@dev[0].name=x"}, {"revert wt.@dev[0]"}},
         nullptr,
         "@wt.lan='bad-name'\n",
         "",
         untouched_show},
        {"a type of another length makes an anonymous section a named one",
         {{"set wt.@dev[0]=device"}, {"set wt.@dev[0]=ved"}, {"commit wt"}},
         "\nconfig iface 'lan'\n\toption proto 'static'\n\tlist dns '1.1.1.1'\n"
         "\tlist dns '8.8.8.8'\n\tlist dns '1.1.1.1'\n\nconfig device 'cfg0269c4'\n"
         "\toption name 'br0'\n\nconfig ved\n\toption name 'br1'\n\n",
         "",
         "",
         nullptr},
        {"a type that would not read back unquoted is written quoted",
         {{"set 'wt.q=a#b'"}, {"commit wt"}, {"get wt.q", 0, "a#b\n"}},
         "\nconfig iface 'lan'\n\toption proto 'static'\n\tlist dns '1.1.1.1'\n"
         "\tlist dns '8.8.8.8'\n\tlist dns '1.1.1.1'\n\nconfig dev\n\toption name 'br0'\n\n"
         "config dev\n\toption name 'br1'\n\nconfig 'a#b' 'q'\n\n",
         "",
         "",
         nullptr},
        {"import replaces the package; export prints it with its name",
         {{"import wt", 0, "", "package wt\nconfig t 'a'\n option x 1\nconfig u\n list l 'p q'\n"},
          {"export wt", 0,
           "package wt\n\nconfig t 'a'\n\toption x '1'\n\nconfig u\n"
           "\tlist l 'p q'\n\n"},
          {"-n export wt", 0,
           "package wt\n\nconfig t 'a'\n\toption x '1'\n\n"
           "config u 'cfg02b61a'\n\tlist l 'p q'\n\n"}},
         "\nconfig t 'a'\n\toption x '1'\n\nconfig u\n\tlist l 'p q'\n\n",
         "",
         "",
         nullptr},
        {"import -m merges the text as changes",
         {{"-m import wt", 0, "",
           "config n 'new'\n option y 2\nconfig iface 'lan'\n option z 3\nconfig dev\n"}},
         nullptr,
         "wt.new='n'\nwt.new.y='2'\nwt.lan.z='3'\n+wt.cfg0569c4='dev'\n",
         "wt.new='n'\nwt.new.y='2'\nwt.lan.z='3'\nwt.cfg0569c4='dev'\n",
         nullptr},
        {"batch: one command a line, quoted as in config files, until exit",
         {{"batch", 0, "v 2\ncfg0469c4\n",
           "set wt.lan.k2='v 2'\nget wt.lan.k2\n\nadd wt dev\nbogus\nget wt.nope\n"
           "set wt.a b c d e\ncommit wt\nexit\nset wt.lan.after=1\n"},
          {"get wt.lan.after", 1, ""}},
         "\nconfig iface 'lan'\n\toption proto 'static'\n\tlist dns '1.1.1.1'\n"
         "\tlist dns '8.8.8.8'\n\tlist dns '1.1.1.1'\n\toption k2 'v 2'\n\nconfig dev\n"
         "\toption name 'br0'\n\nconfig dev\n\toption name 'br1'\n\nconfig dev\n\n",
         "",
         "",
         nullptr},
        {"-P saves elsewhere and makes commit do nothing",
         {{"-P @/other set wt.lan.proto=dhcp"},
          {"-P @/other commit wt"},
          {"-P @/other get wt.lan.proto", 0, "dhcp\n"},
          {"get wt.lan.proto", 0, "static\n"}},
         nullptr,
         "",
         "",
         untouched_show},
};

void PrintTo(const SeqCase &c, std::ostream *os)
{
	*os << c.what;
}

class UciCliSequence : public UciCliDir, public ::testing::WithParamInterface<SeqCase>
{
      protected:
	void SetUp() override
	{
		UciCliDir::SetUp();
		savedir = root + "/save";
		write_config("wt", wt_config);
	}
};

TEST_P(UciCliSequence, Leaves)
{
	const SeqCase &c = GetParam();
	for (const Step &s : c.steps) {
		std::string args = s.args;
		for (size_t at;
		     (at = args.find('@')) != std::string::npos && args.compare(at, 2, "@/") == 0;)
			args.replace(at, 1, root);
		CliRun r = uci(args, s.input);
		EXPECT_EQ(r.status, s.status) << s.args << "\n" << r.err;
		if (s.out) {
			EXPECT_EQ(r.out, s.out) << s.args;
		}
		if (s.status == 0 && std::string(s.args) != "batch") {
			EXPECT_EQ(r.err, "") << s.args;
		}
	}
	EXPECT_EQ(slurp(confdir + "/wt"), c.file ? c.file : wt_config);
	EXPECT_EQ(slurp(savedir + "/wt"), c.delta);
	CliRun changes = uci("changes wt");
	EXPECT_EQ(changes.status, 0);
	EXPECT_EQ(changes.out, c.changes);
	if (c.show) {
		EXPECT_EQ(uci("show wt").out, c.show);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, UciCliSequence, ::testing::ValuesIn(seq_cases));

// What fails, with the exit code and message scripts see ("@" is the program).
TEST_F(UciCliDir, WriteFailures)
{
	savedir = root + "/save";
	write_config("wt", wt_config);
	struct {
		const char *args;
		int status;
		const char *err;
	} cases[] = {
	        {"add nopkg t", 3, "@: Entry not found\n"},
	        {"add wt", 255, "Usage: *"},
	        {"set wt.nosuch.x=1", 1, "@: Invalid argument\n"},
	        {"set wt.lan", 1, "@: Invalid argument\n"},
	        {"set wt.bad-name.x=1", 1, "@: Invalid argument\n"},
	        {"set 'wt.lan=bad type'", 1, "@: Invalid argument\n"},
	        {"set wt.@dev[9].x=1", 1, "@: Invalid argument\n"},
	        {"set nopkg.a.b=1", 1, "@: Entry not found\n"},
	        {"set \"wt.lan.x=$(printf 'a\\001b')\"", 1, "@: Parse error\n"},
	        {"delete wt.lan.dns=abc", 1, ""},
	        {"delete wt.nosuch", 1, "@: Entry not found\n"},
	        {"delete wt.lan.nope", 1, "@: Entry not found\n"},
	        {"rename wt.nosuch=x", 1, "@: Entry not found\n"},
	        {"rename wt.lan.nope=x", 1, "@: Entry not found\n"},
	        {"reorder wt.nosuch=1", 1, "@: Entry not found\n"},
	        {"reorder wt.lan", 1, "@: Entry not found\n"},
	        {"revert wt=zz", 1, ""},
	        {"revert nosuch", 1, "@: Entry not found\n"},
	        {"commit nosuch", 1, "@: Entry not found\n"},
	        {"changes nosuch", 1, "@: Entry not found\n"},
	        {"-m import", 255, "Usage: *"},
	        {"import", 1,
	         "@: Parse error (attempting to import a file without a package name) at line 1, "
	         "byte 0\n"},
	        {"-f @/missing batch", 1, "@: No such file or directory"},
	        {"-f @/in -f @/in batch", 1, "Too many input files.\n"},
	};
	write("in", "config t a\n");
	for (const auto &c : cases) {
		std::string args = c.args;
		for (size_t at; (at = args.find("@/")) != std::string::npos;)
			args.replace(at, 1, root);
		CliRun r = uci(args, std::string(c.args) == "import" ? "config t a\n" : nullptr);
		EXPECT_EQ(r.status, c.status) << c.args;
		std::string want = c.err;
		if (want.rfind("@", 0) == 0)
			want = UCI_CLI + want.substr(1);
		if (!want.empty() && want.back() == '*')
			EXPECT_EQ(r.err.substr(0, want.size() - 1), want.substr(0, want.size() - 1))
			        << c.args;
		else
			EXPECT_EQ(r.err, want) << c.args;
	}
	// nothing of it reached the files
	EXPECT_EQ(slurp(confdir + "/wt"), wt_config);
	EXPECT_EQ(slurp(savedir + "/wt"), "");
}

} // namespace
