/*
 * Checks which messages reach stdout or stderr at each level, how level words become numbers, how
 * the toggle alternates, and that escaped values cannot break a log line. The tests call the
 * logger directly and compare the text that capture() collects while a lambda runs. The log level
 * and the toggle's saved level are globals shared by the tests, so a test that captures output
 * sets the level first, and the toggle test resets both when done.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "unit/core/capture.h"

namespace
{

TEST(Log, ConsoleGatingByLevel)
{
	// A message passes when its number is not above the set level: at 4 the warning (4) still
	// appears, the note (5) does not. Errors go to stderr, the rest to stdout.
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
	// Unknown letters, the empty word and upper case fall back to 6, the same level as "i".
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
		// Puts the toggle back to its state before first use; otherwise the level saved in the
		// previous case would carry over.
		g_saved_log_level = -1;
		lv_log_set_level(c.start);
		for (int level : c.after) {
			int rc = -1;
			auto cap = capture([&] { rc = lv_log_toggle(); });
			EXPECT_EQ(rc, 0);
			EXPECT_EQ(g_log_level, level);
			std::string note = "linkvane: NOTE: Log level toggled: log_level=" +
			                   std::to_string(level) + "\n";
			// The note is filtered by the new level: from 4, switching to 7 prints it, while
			// switching back to 4 prints nothing.
			EXPECT_EQ(cap.out, level >= LV_LOG_NOTE ? note : "");
		}
	}
	g_saved_log_level = -1;
	lv_log_set_level(LV_LOG_INFO);
}

bool has_control(const std::string &s)
{
	// Without the cast, bytes from 0x80 up are negative where char is signed and would count as
	// control characters.
	for (char ch : s)
		if (const auto c = static_cast<unsigned char>(ch); c < 0x20 || c == 0x7f)
			return true;
	return false;
}

TEST(LogEscape, ControlCharactersOnly)
{
	struct {
		std::string in;
		const char *out;
	} cases[] = {
	        {"br-lan", "br-lan"},
	        {"up", "up"},
	        {"a\\b \"q\" 50% caf\xc3\xa9", "a\\b \"q\" 50% caf\xc3\xa9"},
	        {"up\nlinkvane: NOTE: forged", "up\\x0alinkvane: NOTE: forged"},
	        {"a\rb\tc\x1b[2J\x7f\x01\x1f", "a\\x0db\\x09c\\x1b[2J\\x7f\\x01\\x1f"},
	        {std::string("a\0b", 3), "a\\x00b"},
	        {"", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.out);
		EXPECT_STREQ(lv_log_escape(c.in.data(), c.in.size()).text, c.out);
		// The form without a length stops at the first NUL and would see only "a" of "a\0b", so
		// that input is left out.
		if (c.in.find('\0') == std::string::npos) {
			EXPECT_STREQ(lv_log_escape(c.in.c_str()).text, c.out);
		}
	}
	EXPECT_STREQ(lv_log_escape(nullptr).text, "(null)");
	EXPECT_STREQ(lv_log_escape(nullptr, 4).text, "(null)");
}

/* A value too long for the buffer is cut at a whole escape and says so. */
TEST(LogEscape, LongValuesCutAtWholeEscape)
{
	// The limit includes the terminating NUL, so one character less is the longest value kept
	// whole. One more, and LV_LOG_VALUE_MAX - 4 characters plus three dots fill the same space.
	const std::string fits(LV_LOG_VALUE_MAX - 1, 'a');
	EXPECT_EQ(lv_log_escape(fits.c_str()).text, fits);

	const std::string plain(LV_LOG_VALUE_MAX, 'a');
	EXPECT_EQ(lv_log_escape(plain.c_str()).text,
	          std::string(LV_LOG_VALUE_MAX - 4, 'a') + "...");

	// Each newline grows to four characters, and the leading "x" shifts those groups by one.
	std::string mixed = "x";
	for (int i = 0; i < 200; i++)
		mixed += '\n';
	std::string got = lv_log_escape(mixed.c_str()).text;
	ASSERT_LT(got.size(), LV_LOG_VALUE_MAX);
	ASSERT_EQ(got.substr(got.size() - 3), "...");
	// Drops the "x" and the three dots; what remains must be whole groups of four.
	std::string body = got.substr(1, got.size() - 4);
	ASSERT_EQ(body.size() % 4, 0u);
	for (size_t i = 0; i < body.size(); i += 4)
		EXPECT_EQ(body.substr(i, 4), "\\x0a") << i;
}

/* Whatever the bytes, an escaped value logged makes exactly one console line
 * (and one system-log record: the same text goes there). */
TEST(LogEscape, NoInputStartsANewLogLine)
{
	std::vector<std::string> inputs;
	for (int c = 0; c < 256; c++)
		inputs.emplace_back(1, static_cast<char>(c));
	// The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
	std::mt19937 rng(15);
	std::uniform_int_distribution<int> byte(0, 255), length(0, 700);
	for (int i = 0; i < 200; i++) {
		std::string s(static_cast<size_t>(length(rng)), '\0');
		for (auto &ch : s)
			ch = static_cast<char>(byte(rng));
		inputs.push_back(s);
	}
	inputs.emplace_back(
	        "up\nlinkvane: NOTE: Connectivity changed: OFFLINE(0x1) -> ONLINE(0x0)");

	lv_log_set_level(LV_LOG_INFO);
	for (const auto &in : inputs) {
		std::string escaped = lv_log_escape(in.data(), in.size()).text;
		ASSERT_FALSE(has_control(escaped)) << escaped;
		auto cap = capture([&] {
			LV_INFO("link event: %s.%s", lv_log_escape(in.data(), in.size()).text,
			        lv_log_escape(in.c_str()).text);
		});
		ASSERT_EQ(cap.out.rfind("linkvane: INFO: link event: ", 0), 0u) << escaped;
		// The first newline being the last character proves there is exactly one line.
		ASSERT_EQ(cap.out.find('\n'), cap.out.size() - 1) << escaped;
		ASSERT_EQ(cap.out.find('\r'), std::string::npos) << escaped;
	}
}

} // namespace
