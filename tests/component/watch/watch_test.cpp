#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace
{

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(FileWatchSandbox, TmpFilesReplacedWrittenAndRemoved)
{
	lv::Sandbox sb;
	LV_REQUIRE_SANDBOX(sb);
	std::ofstream(sb.tmp_path("work_mode")) << R"({"work_mode":"RE"})";
	lv::SpawnOptions opt;
	opt.stdout_file = (sb.root() / "probe.out").string();
	pid_t pid = sb.spawn({WATCH_PROBE}, opt);
	ASSERT_GT(pid, 0) << sb.last_error();
	ASSERT_TRUE(sb.wait_file(sb.tmp_path(".watch-ready"), "1\n", 5s));

	/* the writers replace their files: a new file renamed into place */
	auto replace = [&](const std::string &content) {
		std::ofstream(sb.tmp_path(".work_mode.new")) << content;
		fs::rename(sb.tmp_path(".work_mode.new"), sb.tmp_path("work_mode"));
	};
	/* each step waits for its call: the digest is taken when the event is
	 * read, so the file must still be in the state the event describes */
	const fs::path out = sb.root() / "probe.out";
	replace(R"({"work_mode":"FAP"})");
	ASSERT_TRUE(sb.wait_file_contains(out, "changes /tmp work_mode 00000080", 5s));
	replace(R"({"work_mode":"FAP"})"); /* same content */
	std::ofstream(sb.tmp_path("is_binded")) << "1\n";
	ASSERT_TRUE(sb.wait_file_contains(out, "slash /tmp/ is_binded 00000008", 5s));
	fs::remove(sb.tmp_path("work_mode"));
	ASSERT_TRUE(sb.wait_file_contains(out, "changes /tmp work_mode 00000200", 5s));
	std::ofstream(sb.tmp_path("stop")) << "\n";
	auto status = sb.wait_exit(pid, 5s);
	ASSERT_TRUE(status.has_value());
	EXPECT_EQ(*status, 0);

	std::vector<std::string> calls;
	std::ifstream in(out);
	for (std::string line; std::getline(in, line);)
		if (line.rfind("= ", 0) == 0)
			calls.push_back(line.substr(2));
	/* work_mode goes to the first key with that name ("/tmp"), newest
	 * registration first; is_binded only lives under "/tmp/" */
	EXPECT_EQ(calls, (std::vector<std::string>{
	                         "all /tmp work_mode 00000080",
	                         "changes /tmp work_mode 00000080",
	                         "all /tmp work_mode 00000080",
	                         "slash /tmp/ is_binded 00000100",
	                         "slash /tmp/ is_binded 00000008",
	                         "all /tmp work_mode 00000200",
	                         "changes /tmp work_mode 00000200",
	                 }));
}

} // namespace
