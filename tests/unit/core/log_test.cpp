#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "unit/core/capture.h"

namespace
{

TEST(Log, ConsoleGatingByLevel)
{
	struct {
		int level;
		const char *out;
		const char *err;
	} cases[] = {
	        {7,
	         "linkvane: dbg: [log_test] d 1\nlinkvane: INFO: i 2\nlinkvane: NOTE: n 3\n"
	         "linkvane: WARN: [tag] w 4\n",
	         "linkvane: ERR: e 5\n"},
	        {6, "linkvane: INFO: i 2\nlinkvane: NOTE: n 3\nlinkvane: WARN: [tag] w 4\n",
	         "linkvane: ERR: e 5\n"},
	        {4, "linkvane: WARN: [tag] w 4\n", "linkvane: ERR: e 5\n"},
	        {3, "", "linkvane: ERR: e 5\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.level);
		lv_log_set_level(c.level);
		auto cap = capture([] {
			LV_DBG("log_test", "d %d", 1);
			LV_INFO("i %d", 2);
			LV_NOTE("n %d", 3);
			LV_WARN_T("tag", "w %d", 4);
			LV_ERR("e %d", 5);
		});
		EXPECT_EQ(cap.out, c.out);
		EXPECT_EQ(cap.err, c.err);
	}
}

TEST(Log, LevelWordsByFirstCharacter)
{
	struct {
		const char *word;
		int level;
	} cases[] = {{"d", 7}, {"debug", 7}, {"e", 3}, {"err", 3}, {"n", 5},
	             {"w", 4}, {"i", 6},     {"x", 6}, {"", 6},    {"D", 6}};
	for (const auto &c : cases)
		EXPECT_EQ(lv_log_level_from_word(c.word), c.level) << c.word;
}

/* The toggle switches between 7 and the level in force before its first use. */
TEST(Log, ToggleAlternatesWithFirstLevel)
{
	struct {
		int start;
		std::vector<int> after;
	} cases[] = {
	        {4, {7, 4, 7, 4}},
	        {7, {7, 7, 7}},
	        {6, {7, 6}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.start);
		g_saved_log_level = -1;
		lv_log_set_level(c.start);
		for (int level : c.after) {
			int rc = -1;
			auto cap = capture([&] { rc = lv_log_toggle(); });
			EXPECT_EQ(rc, 0);
			EXPECT_EQ(g_log_level, level);
			std::string note = "linkvane: NOTE: Log level toggled: log_level=" +
			                   std::to_string(level) + "\n";
			EXPECT_EQ(cap.out, level >= LV_LOG_NOTE ? note : "");
		}
	}
	g_saved_log_level = -1;
	lv_log_set_level(LV_LOG_INFO);
}

} // namespace
