/*
 * Tests the ulog logging functions on both of their channels. Standard error is redirected to a
 * temporary file while a callable runs, and syslog traffic lands in g_syslog through replacement
 * functions, so a test can compare the exact text and the exact order of open, log and close. The
 * ulog settings are process-wide, which is why the fixture resets the threshold and closes the log
 * around each test, and why the test of the untouched defaults runs in a separate process.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libubox/ulog.h>
}

/*
 * No syslog daemon here: the test program provides the three syslog(3)
 * entry points ulog uses and records what it is asked to do.
 */
namespace
{
// One recorded call; -1 and empty strings fill the fields that the call does not have.
struct syslog_call {
	std::string what;
	std::string ident;
	int option = -1;
	int arg = -1; /* facility for openlog, priority for vsyslog */
	std::string text;
};
std::vector<syslog_call> g_syslog;
} // namespace

extern "C" void openlog(const char *ident, int option, int facility)
{
	// A std::string cannot be built from a null pointer, so a null ident is stored as visible
	// text.
	g_syslog.push_back({"open", ident ? ident : "(null)", option, facility, ""});
}

extern "C" void closelog(void)
{
	g_syslog.push_back({"close", "", -1, -1, ""});
}

extern "C" void vsyslog(int priority, const char *fmt, va_list ap)
{
	char buf[256];
	vsnprintf(buf, sizeof(buf), fmt, ap);
	g_syslog.push_back({"log", "", -1, priority, buf});
}

namespace
{

std::string proc_name()
{
	char buf[64] = "";
	FILE *f = fopen("/proc/self/comm", "r");
	if (f) {
		if (!fgets(buf, sizeof(buf), f))
			buf[0] = '\0';
		fclose(f);
	}
	std::string s = buf;
	// The kernel ends the name with a newline, which the ident does not have.
	if (!s.empty() && s.back() == '\n')
		s.pop_back();
	return s;
}

/* what ulog wrote to stderr while fn ran */
template <class Fn>
std::string capture_stderr(Fn fn)
{
	char path[] = "/tmp/ulog-XXXXXX";
	int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	// The file stays usable through fd after its name is removed, so nothing is left behind in
	// /tmp.
	unlink(path);
	// Flush before the switch, so that text buffered earlier goes to the real stderr and not into
	// the capture.
	fflush(stderr);
	int saved = dup(2);
	dup2(fd, 2);
	fn();
	// Flush again while descriptor 2 still points at the file, or buffered output of fn would miss
	// the capture.
	fflush(stderr);
	dup2(saved, 2);
	close(saved);
	std::string out;
	char buf[512];
	ssize_t n;
	// The writes through descriptor 2 share this file offset, so it has to go back to the start
	// before reading.
	lseek(fd, 0, SEEK_SET);
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		out.append(buf, static_cast<size_t>(n));
	close(fd);
	return out;
}

class Ulog : public testing::Test
{
      protected:
	void SetUp() override
	{
		g_syslog.clear();
		ulog_threshold(LOG_DEBUG);
	}
	void TearDown() override
	{
		ulog_close();
	}
};

TEST_F(Ulog, StdioChannelPrefixesIdentAndAddsNoNewline)
{
	ulog_open(ULOG_STDIO, LOG_USER, "tester");
	EXPECT_EQ(capture_stderr([] {
		          ulog(LOG_INFO, "a %d|", 1);
		          ULOG_ERR("b %s|", "two");
	          }),
	          "tester: a 1|tester: b two|");

	ulog_open(ULOG_STDIO, LOG_USER, nullptr);
	EXPECT_EQ(capture_stderr([] { ULOG_WARN("plain"); }), "plain")
	        << "stdio alone with no ident has no prefix";
	EXPECT_TRUE(g_syslog.empty());
}

TEST_F(Ulog, ThresholdDropsLessUrgentMessages)
{
	// A lower number is more urgent, and a message passes when its priority is at most the
	// threshold: LOG_ERR is 3 and passes LOG_WARNING, 4, while LOG_NOTICE, 5, does not.
	struct {
		int threshold, priority;
		bool shown;
	} cases[] = {
	        {LOG_WARNING, LOG_ERR, true},     {LOG_WARNING, LOG_WARNING, true},
	        {LOG_WARNING, LOG_NOTICE, false}, {LOG_DEBUG, LOG_DEBUG, true},
	        {LOG_ERR, LOG_INFO, false},       {LOG_EMERG, LOG_EMERG, true},
	};
	ulog_open(ULOG_STDIO | ULOG_SYSLOG, LOG_DAEMON, "t");
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.threshold << "/" << c.priority);
		g_syslog.clear();
		ulog_threshold(c.threshold);
		std::string out = capture_stderr([&] { ulog(c.priority, "m"); });
		EXPECT_EQ(out, c.shown ? "t: m" : "");
		size_t logged = 0;
		// Count only the messages, as the first one sent also leaves an "open" record.
		for (auto &s : g_syslog)
			logged += s.what == "log";
		EXPECT_EQ(logged, c.shown ? 1u : 0u);
	}
}

TEST_F(Ulog, SyslogChannelOpensLazilyWithProcessName)
{
	ulog_open(ULOG_SYSLOG, LOG_LOCAL3, nullptr);
	EXPECT_TRUE(g_syslog.empty()) << "nothing is opened before the first message";
	ulog(LOG_NOTICE, "hello %s", "world");
	ulog(LOG_ERR, "again");
	ASSERT_EQ(g_syslog.size(), 3u);
	EXPECT_EQ(g_syslog[0].what, "open");
	EXPECT_EQ(g_syslog[0].ident, proc_name());
	EXPECT_EQ(g_syslog[0].option, 0) << "no PID in the line";
	EXPECT_EQ(g_syslog[0].arg, LOG_LOCAL3);
	EXPECT_EQ(g_syslog[1].what, "log");
	EXPECT_EQ(g_syslog[1].arg, LOG_NOTICE);
	EXPECT_EQ(g_syslog[1].text, "hello world");
	EXPECT_EQ(g_syslog[2].text, "again");

	/* close, then the next message opens again */
	ulog_close();
	ulog(LOG_INFO, "x");
	// The records are now open, log, log, close, open, log.
	ASSERT_EQ(g_syslog.size(), 6u);
	EXPECT_EQ(g_syslog[3].what, "close");
	EXPECT_EQ(g_syslog[4].what, "open");
	EXPECT_EQ(g_syslog[5].text, "x");
}

TEST(UlogDefaults, WithoutOpenAndNoTerminalGoesToSyslogAsDaemon)
{
	/* a re-executed child: the never-opened state must be fresh */
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The records live in the child's memory, so the child reports its verdict through the exit
	// code. Its stdout is pointed at /dev/null so that it is not a terminal.
	EXPECT_EXIT(
	        {
		        int null = open("/dev/null", O_WRONLY);
		        dup2(null, 1);
		        g_syslog.clear();
		        ulog(LOG_WARNING, "w");
		        bool ok = g_syslog.size() == 2 && g_syslog[0].what == "open" &&
		                  g_syslog[0].arg == LOG_DAEMON &&
		                  g_syslog[0].ident == proc_name() && g_syslog[1].text == "w" &&
		                  g_syslog[1].arg == LOG_WARNING;
		        _exit(ok ? 0 : 1);
	        },
	        testing::ExitedWithCode(0), "");
}

} // namespace
