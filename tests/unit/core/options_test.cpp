/*
 * Runs command lines through lv_parse_options and compares its return code, its output and the
 * globals it stores into. The parse helper puts the globals back to known values, builds an argv
 * and captures both streams, so the rows of a table do not affect each other. A return of -1 means
 * that parsing ended without a reason to exit, 0 follows the help option and 1 follows a refused
 * argument or a bad option. Both tests loop over tables and trace the arguments of a failing row.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/lv_main_impl.h"
#include "unit/core/capture.h"

namespace
{

constexpr const char *k_usage = "linkvane [-bhp]\n"
                                "\t-h \t\tdisplay this help and exit\n"
                                "\nVer: 2.0 Build: 20200709.123511\n";

struct parse_result {
	int rc;
	std::string out;
	std::string err;
};

parse_result parse(std::vector<std::string> args)
{
	// The parser writes into these globals, so they are reset for each call. A row that expects
	// 3.0 and 1 thereby shows that the option left them alone.
	g_dt_opt = {3.0, 1};
	lv_log_set_level(LV_LOG_INFO);
	args.insert(args.begin(), "linkvane");
	std::vector<char *> argv;
	// The pointers refer to the strings inside args, so args must not grow or change after this
	// loop; the program name is inserted before it for that reason.
	for (auto &a : args)
		argv.push_back(a.data());
	// The closing null is not counted: argc comes from args, which has one element less than argv.
	argv.push_back(nullptr);
	int rc = 0;
	auto cap =
	        capture([&] { rc = lv_parse_options(static_cast<int>(args.size()), argv.data()); });
	return {rc, cap.out, cap.err};
}

TEST(Options, ValuesStoredOrRefused)
{
	// Numbers for -p follow C prefixes, so 0x10 gives 16 and 010 gives 8. Text that is no number
	// gives 0.0 for -b, which is accepted since only negative values are refused there, while -p
	// refuses 0 too.
	struct {
		std::vector<std::string> args;
		int rc;
		double b;
		int p;
		int level;
		const char *err;
	} cases[] = {
	        {{}, -1, 3.0, 1, 6, ""},
	        {{"-b", "0"}, -1, 0.0, 1, 6, ""},
	        {{"-b", "2.5"}, -1, 2.5, 1, 6, ""},
	        {{"-b", "abc"}, -1, 0.0, 1, 6, ""},
	        {{"-b", "-0.5"},
	         1,
	         3.0,
	         1,
	         6,
	         "linkvane: ERR: The option 'b' need a positive argument\n"},
	        {{"-p", "0x10"}, -1, 3.0, 16, 6, ""},
	        {{"-p", "010"}, -1, 3.0, 8, 6, ""},
	        {{"-p", "7"}, -1, 3.0, 7, 6, ""},
	        {{"-p", "0"},
	         1,
	         3.0,
	         1,
	         6,
	         "linkvane: ERR: The option 'p' need a positive argument\n"},
	        {{"-p", "-3"},
	         1,
	         3.0,
	         1,
	         6,
	         "linkvane: ERR: The option 'p' need a positive argument\n"},
	        {{"-p", "4294967295"},
	         1,
	         3.0,
	         1,
	         6,
	         "linkvane: ERR: The option 'p' need a positive argument\n"},
	        {{"-l", "x"}, -1, 3.0, 1, 6, ""},
	        {{"-l", "i"}, -1, 3.0, 1, 6, ""},
	        {{"-l", "debug"}, -1, 3.0, 1, 7, ""},
	        {{"-l", "err"}, -1, 3.0, 1, 3, ""},
	        {{"-l", "warn"}, -1, 3.0, 1, 4, ""},
	        {{"-l", "note"}, -1, 3.0, 1, 5, ""},
	        /* later options override earlier ones */
	        {{"-l", "e", "-l", "d", "-p", "2", "-p", "5"}, -1, 3.0, 5, 7, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.args));
		auto r = parse(c.args);
		EXPECT_EQ(r.rc, c.rc);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.out, "");
		// After a refusal the stored values are not compared; the return code, the message and the
		// log level are.
		if (c.rc == -1) {
			EXPECT_EQ(g_dt_opt.b_value, c.b);
			EXPECT_EQ(g_dt_opt.p_value, c.p);
		}
		EXPECT_EQ(g_log_level, c.level);
	}
}

TEST(Options, HelpAndBadOptionsPrintUsage)
{
	auto help = parse({"-h"});
	EXPECT_EQ(help.rc, 0);
	EXPECT_EQ(help.out, k_usage);
	EXPECT_EQ(help.err, "");

	struct {
		std::vector<std::string> args;
		const char *diagnostic;
	} bad[] = {
	        {{"-z"}, "invalid option -- 'z'"},
	        {{"-b"}, "option requires an argument -- 'b'"},
	        {{"-p", "3", "-x"}, "invalid option -- 'x'"},
	};
	for (const auto &c : bad) {
		SCOPED_TRACE(testing::PrintToString(c.args));
		auto r = parse(c.args);
		EXPECT_EQ(r.rc, 1);
		// Usage goes to stdout even when the call fails, while the diagnostic goes to stderr and
		// is searched for as a part of the text.
		EXPECT_EQ(r.out, k_usage);
		EXPECT_NE(r.err.find(c.diagnostic), std::string::npos) << r.err;
	}
}

} // namespace
