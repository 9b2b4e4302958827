#include "sysinfo/work_mode.h"

#include <optional>

#include "test_files.h"

namespace
{

using sysinfo_test::LogCapture;

struct WorkModeTest : sysinfo_test::TempDirTest {
	/* runs the reader on content; returns its result */
	int read(std::string_view content, work_mode_info &info)
	{
		return sysinfo::work_mode_read(&info, write("work_mode", content).c_str());
	}
};

TEST(NodeRole, ClassifiesByFirstLetterOnly)
{
	const struct {
		const char *text;
		node_role role;
	} cases[] = {
	        {"FAP", ROLE_FAP},       {"F", ROLE_FAP},       {"AP", ROLE_AP},
	        {"HAP", ROLE_AP},        {"RE", ROLE_RE},       {"Rxyz", ROLE_RE},
	        {"re", ROLE_UNKNOWN},    {"fap", ROLE_UNKNOWN}, {"", ROLE_UNKNOWN},
	        {"S", ROLE_UNKNOWN},     {"@", ROLE_UNKNOWN},   {"\xff", ROLE_UNKNOWN},
	        {nullptr, ROLE_UNKNOWN},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text ? c.text : "(null)");
		EXPECT_EQ(node_role_from_text(c.text), c.role);
	}
	EXPECT_TRUE(ROLE_AP & ROLE_AP_MASK);
	EXPECT_TRUE(ROLE_FAP & ROLE_AP_MASK);
	EXPECT_FALSE(ROLE_RE & ROLE_AP_MASK);
	EXPECT_STREQ(node_role_name(ROLE_FAP), "FAP");
	EXPECT_STREQ(node_role_name(7), "Unknown");
	EXPECT_STREQ(node_mode_name(MODE_ROUTER), "Router");
	EXPECT_STREQ(node_mode_name(-1), "Unknown");
}

TEST_F(WorkModeTest, MembersGiveRoleMacAndNetworkType)
{
	const struct {
		const char *json;
		node_role role;
		node_role net_type;
		const char *cap_mac; /* null: none expected */
	} cases[] = {
	        {R"({"work_mode":"FAP","net_type":"FAP"})", ROLE_FAP, ROLE_FAP, nullptr},
	        {R"({"work_mode":"HAP","net_type":"RE"})", ROLE_AP, ROLE_RE, nullptr},
	        {R"({"work_mode":"re","net_type":""})", ROLE_UNKNOWN, ROLE_UNKNOWN, nullptr},
	        {R"({"work_mode":"RE","link2ap":1,"cap_mac":"AA-BB-CC-DD-EE-0F"})", ROLE_RE,
	         ROLE_UNKNOWN, "aa:bb:cc:dd:ee:0f"},
	        {R"({"cap_mac":"aa:BB:cc:DD:ee:FF:trailing","link2ap":7})", ROLE_UNKNOWN,
	         ROLE_UNKNOWN, "aa:bb:cc:dd:ee:ff"},
	        /* a short text is taken as far as it goes, never read past */
	        {R"({"link2ap":1,"cap_mac":"AB-C"})", ROLE_UNKNOWN, ROLE_UNKNOWN, "ab:c"},
	        {R"({"work_mode":"RE","link2ap":0,"cap_mac":"AA-BB-CC-DD-EE-0F"})", ROLE_RE,
	         ROLE_UNKNOWN, nullptr},
	        {R"({"work_mode":"RE","cap_mac":"AA-BB-CC-DD-EE-0F"})", ROLE_RE, ROLE_UNKNOWN,
	         nullptr},
	        /* members of another JSON type count as absent */
	        {R"({"link2ap":true,"cap_mac":"AA-BB-CC-DD-EE-0F"})", ROLE_UNKNOWN, ROLE_UNKNOWN,
	         nullptr},
	        {R"({"link2ap":"1","cap_mac":"AA-BB-CC-DD-EE-0F"})", ROLE_UNKNOWN, ROLE_UNKNOWN,
	         nullptr},
	        {R"({"link2ap":1,"cap_mac":12})", ROLE_UNKNOWN, ROLE_UNKNOWN, nullptr},
	        {R"({"work_mode":3,"net_type":["FAP"]})", ROLE_UNKNOWN, ROLE_UNKNOWN, nullptr},
	        {R"({"work_mode":{"work_mode":"FAP"}})", ROLE_UNKNOWN, ROLE_UNKNOWN, nullptr},
	        {R"({})", ROLE_UNKNOWN, ROLE_UNKNOWN, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.json);
		work_mode_info info{ROLE_AP, ROLE_AP, "stale"};
		ASSERT_EQ(read(c.json, info), 0);
		EXPECT_EQ(info.role, c.role);
		EXPECT_EQ(info.net_type, c.net_type);
		if (c.cap_mac) {
			EXPECT_STREQ(info.cap_mac, c.cap_mac);
		} else {
			EXPECT_EQ(info.cap_mac, nullptr);
		}
	}
}

TEST_F(WorkModeTest, MacBufferIsSharedAndKeptByCallsWithoutMac)
{
	work_mode_info first{}, second{};
	ASSERT_EQ(read(R"({"link2ap":1,"cap_mac":"02-00-00-00-00-01"})", first), 0);
	ASSERT_EQ(read(R"({"link2ap":0,"cap_mac":"02-00-00-00-00-02"})", second), 0);
	EXPECT_EQ(second.cap_mac, nullptr);
	EXPECT_STREQ(first.cap_mac, "02:00:00:00:00:01");
	ASSERT_EQ(read(R"({"link2ap":1,"cap_mac":"02-00-00-00-00-03"})", second), 0);
	EXPECT_EQ(first.cap_mac, second.cap_mac);
	EXPECT_STREQ(first.cap_mac, "02:00:00:00:00:03");
}

TEST_F(WorkModeTest, UnreadableFileIsReportedAndLeavesInfoUnknown)
{
	const struct {
		const char *what;
		std::optional<std::string_view> content; /* nullopt: no file */
		const char *reason;
	} cases[] = {
	        {"missing", std::nullopt, "No such file or directory"},
	        {"empty", "", "No data available"},
	        {"blanks only", " \n\t\n", "No data available"},
	        {"not JSON", "work_mode=FAP\n", "Invalid argument"},
	        {"array", R"(["FAP"])", "Invalid argument"},
	        {"string", R"("FAP")", "Invalid argument"},
	        {"truncated", R"({"work_mode":"FA)", "Invalid argument"},
	        {"binary", std::string_view("\x00\xff\x7b\x22\x01", 5), "Invalid argument"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string p = c.content ? write("wm", *c.content) : path("absent");
		work_mode_info info{ROLE_FAP, ROLE_FAP, "stale"};
		LogCapture log;
		EXPECT_EQ(sysinfo::work_mode_read(&info, p.c_str()), -1);
		std::string out = log.finish();
		EXPECT_NE(
		        out.find("ERR: [parse_work_mode_file] Read " + p + ": " + c.reason + "\n"),
		        std::string::npos)
		        << out;
		EXPECT_NE(out.find("ERR: Failed to parse work_mode\n"), std::string::npos) << out;
		EXPECT_EQ(info.role, ROLE_UNKNOWN);
		EXPECT_EQ(info.net_type, ROLE_UNKNOWN);
		EXPECT_EQ(info.cap_mac, nullptr);
	}
}

TEST_F(WorkModeTest, SuccessLogsTheParsedValues)
{
	work_mode_info info{};
	LogCapture log;
	ASSERT_EQ(read(R"({"work_mode":"FAP","net_type":"RE"})", info), 0);
	std::string out = log.finish();
	EXPECT_NE(out.find("dbg: [parse_work_mode_file] Work_mode parsed\n"), std::string::npos);
	EXPECT_NE(out.find("dbg: [util_get_work_mode] Work mode: role=FAP cap_mac=(null) "
	                   "net_type=RE\n"),
	          std::string::npos)
	        << out;
}

struct ModeTest : sysinfo_test::TempDirTest {
};

TEST_F(ModeTest, RoleBindingAndSysModeDecideTheMode)
{
	const std::optional<std::string_view> none;
	const struct {
		const char *what;
		std::optional<std::string_view> group, binded, sys;
		node_mode mode;
		node_role role; /* role and net_type */
		std::vector<const char *> lines;
	} cases[] = {
	        {"AP is the main AP",
	         R"({"role":"AP"})",
	         none,
	         "router\n",
	         MODE_ROUTER,
	         ROLE_FAP,
	         {}},
	        {"FAP", R"({"x":1,"role":"FAP"})", none, "Ap", MODE_AP, ROLE_FAP, {}},
	        {"RE", R"({"role":"RE"})", "0", "R", MODE_ROUTER, ROLE_RE, {}},
	        {"other letter", R"({"role":"x"})", none, "A", MODE_AP, ROLE_UNKNOWN, {}},
	        {"unbound",
	         "{}",
	         "0",
	         "Router",
	         MODE_UNKNOWN,
	         ROLE_UNKNOWN,
	         {"ERR: 1th attr(role) not found\n", "ERR: No role attr found in group-info\n"}},
	        {"old binding flag",
	         "{}",
	         "1\n",
	         "Router",
	         MODE_ROUTER,
	         ROLE_UNKNOWN,
	         {"NOTE: OB: 1.0 -> 2.0\n"}},
	        {"flag with blanks", "{}", " +12 junk", "a", MODE_AP, ROLE_UNKNOWN, {}},
	        {"negative flag", "{}", "-3", "R", MODE_UNKNOWN, ROLE_UNKNOWN, {}},
	        {"flag no number", "{}", "yes", "R", MODE_UNKNOWN, ROLE_UNKNOWN, {}},
	        {"flag missing", "{}", none, "R", MODE_UNKNOWN, ROLE_UNKNOWN, {}},
	        {"role not a string",
	         R"({"role":3})",
	         "2",
	         "R",
	         MODE_ROUTER,
	         ROLE_UNKNOWN,
	         {"ERR: No role attr found in group-info\n"}},
	        {"group missing",
	         none,
	         "1",
	         "R",
	         MODE_UNKNOWN,
	         ROLE_UNKNOWN,
	         {"ERR: [util_get_mode] Failed to open "}},
	        {"group not JSON",
	         "role=AP",
	         "1",
	         "R",
	         MODE_UNKNOWN,
	         ROLE_UNKNOWN,
	         {"ERR: [util_get_mode] Failed to open ", "/group-info: Invalid argument\n"}},
	        {"group empty",
	         "",
	         "1",
	         "R",
	         MODE_UNKNOWN,
	         ROLE_UNKNOWN,
	         {"ERR: [util_get_mode] Failed to open ", "/group-info: No data available\n"}},
	        {"sys_mode missing",
	         R"({"role":"RE"})",
	         none,
	         none,
	         MODE_UNKNOWN,
	         ROLE_RE,
	         {"/sys_mode: No such file or directory\n"}},
	        {"leading blank", R"({"role":"RE"})", none, " Router", MODE_UNKNOWN, ROLE_RE, {}},
	        {"empty sys_mode", R"({"role":"RE"})", none, "", MODE_UNKNOWN, ROLE_RE, {}},
	        {"binary sys_mode",
	         R"({"role":"RE"})",
	         none,
	         "\xff\x00",
	         MODE_UNKNOWN,
	         ROLE_RE,
	         {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		for (auto [name, content] :
		     {std::pair{"group-info", c.group}, std::pair{"is_binded", c.binded},
		      std::pair{"sys_mode", c.sys}}) {
			std::filesystem::remove(path(name));
			if (content)
				write(name, *content);
		}
		work_mode_info info{ROLE_AP, ROLE_AP, "stale"};
		LogCapture log;
		EXPECT_EQ(sysinfo::mode_read(&info, dir_.c_str()), c.mode);
		std::string out = log.finish();
		EXPECT_EQ(info.role, c.role);
		EXPECT_EQ(info.net_type, c.role);
		EXPECT_EQ(info.cap_mac, nullptr);
		for (const char *line : c.lines)
			EXPECT_NE(out.find(line), std::string::npos) << line << " in " << out;
		/* the mode without the out parameter is the same */
		LogCapture quiet;
		EXPECT_EQ(sysinfo::mode_read(nullptr, dir_.c_str()), c.mode);
		(void)quiet.finish();
	}
}

} // namespace
