#include "mesh/zmp_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libubox/blobmsg_json.h>
#include <libubox/ulog.h>
#include <libubox/uloop.h>
}

#include "core/container_of.h"
#include "platform/testing/lv_test_clock.h"
#include "core/log.h"

namespace
{

namespace fs = std::filesystem;

/* The owner: the client embedded in a record of its own, as the Indicator
 * holds it. */
struct owner {
	int marker;
	struct zmp_client client;
	std::vector<std::string> *answers;
	std::vector<int> *codes;
};

void on_data(struct zmp_client *c, struct blob_attr *data)
{
	owner *o = LV_CONTAINER_OF(c, owner, client);
	char *json = blobmsg_format_json(data, true);
	o->answers->push_back(json ? json : "?");
	free(json);
}

void on_finished(struct zmp_client *c, int code)
{
	owner *o = LV_CONTAINER_OF(c, owner, client);
	o->codes->push_back(code);
}

std::string slurp(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

class ZmpClientTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/lv-zmp-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		old_path_ = getenv("PATH") ? getenv("PATH") : "";
		setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
		account_ = dir_ + "/loginvault";
		g_zmp_account_file = account_.c_str();
		ulog_open(ULOG_STDIO, LOG_DAEMON, nullptr);
		lv_log_set_level(LV_LOG_DBG);
		uloop_init();
		o_.answers = &answers_;
		o_.codes = &codes_;
		zmp_init(&o_.client);
		o_.client.data_cb = on_data;
		o_.client.finished_cb = on_finished;
	}
	void TearDown() override
	{
		if (o_.client.busy) {
			kill(o_.client.proc.pid, SIGKILL);
			wait_idle();
		}
		uloop_done();
		lv_test_clock_stop();
		setenv("PATH", old_path_.c_str(), 1);
		g_zmp_account_file = "/etc/config/loginvault";
		lv_log_set_level(LV_LOG_INFO);
		fs::remove_all(dir_);
	}

	/* the stand-in: records its arguments and its input, then runs body */
	void stub(const std::string &body)
	{
		std::string path = dir_ + "/zmpcli";
		std::ofstream(path, std::ios::trunc)
		        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << dir_
		        << "/argv'\n"
		        << body << "\n";
		ASSERT_EQ(chmod(path.c_str(), 0755), 0);
	}
	/* serves the loop until the child has ended (a real wait: the child is
	 * a real process; the test clock, when started, does not move) */
	void wait_idle()
	{
		struct timespec start, now;
		clock_gettime(CLOCK_BOOTTIME, &start);
		while (o_.client.busy) {
			if (clock_started_) {
				lv_test_clock_run_due();
				usleep(1000);
			} else {
				uloop_run_timeout(20);
			}
			clock_gettime(CLOCK_BOOTTIME, &now);
			ASSERT_LT(now.tv_sec - start.tv_sec, 10) << "child did not end";
		}
	}
	void wait_file(const std::string &path)
	{
		for (int i = 0; i < 5000 && !fs::exists(path); i++)
			usleep(1000);
		ASSERT_TRUE(fs::exists(path));
	}
	void start_clock()
	{
		lv_test_clock_start();
		clock_started_ = true;
	}
	bool clock_started_ = false;
	int send(uint32_t addr = 0, struct blob_attr *data = nullptr, int timeout_s = 0)
	{
		return zmp_send(&o_.client, addr, "0xc442", data, timeout_s);
	}
	std::vector<std::string> argv_seen()
	{
		std::vector<std::string> out;
		std::istringstream in(slurp(dir_ + "/argv"));
		for (std::string line; std::getline(in, line);)
			out.push_back(line);
		return out;
	}

	std::string dir_, old_path_, account_;
	owner o_ = {};
	std::vector<std::string> answers_;
	std::vector<int> codes_;
};

using Args = std::vector<std::string>;

TEST_F(ZmpClientTest, ArgumentVectorFollowsPeerAndAccount)
{
	struct row {
		const char *name;
		uint32_t addr;
		const char *account; /* null: no file */
		Args want;
		std::vector<int> codes;
	};
	const uint32_t peer = htonl(0xc0a80101);
	const row rows[] = {
	        {"no peer: no account read", 0, nullptr, {"-o", "0xc442"}, {0}},
	        {"full account",
	         peer,
	         "config account 'a'\n\toption username 'admin'\n\toption shadow 's3cr3t-h4sh'\n",
	         {"-o", "0xc442", "-u", "192.168.1.1", "-s", "-U", "admin", "-P", "s3cr3t-h4sh"},
	         {0}},
	        {"any first section, whatever its type",
	         peer,
	         "config other\n\toption username 'u'\n\toption shadow 'x'\nconfig "
	         "account\n\toption "
	         "username 'v'\n\toption shadow 'y'\n",
	         {"-o", "0xc442", "-u", "192.168.1.1", "-s", "-U", "u", "-P", "x"},
	         {0}},
	        {"no section", peer, "", {"-o", "0xc442", "-u", "192.168.1.1", "-s", "-U"}, {0}},
	        {"shadow as a list counts as missing",
	         peer,
	         "config account\n\toption username 'admin'\n\tlist shadow 'x'\n",
	         {"-o", "0xc442", "-u", "192.168.1.1", "-s", "-U"},
	         {0}},
	};
	stub("cat >/dev/null; echo '{\"result\":{\"conn\":0}}'");
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		fs::remove(account_);
		fs::remove(dir_ + "/argv");
		if (r.account)
			std::ofstream(account_) << r.account;
		testing::internal::CaptureStdout();
		testing::internal::CaptureStderr();
		ASSERT_EQ(send(r.addr), 0);
		wait_idle();
		std::string log = testing::internal::GetCapturedStdout() +
		                  testing::internal::GetCapturedStderr();
		EXPECT_EQ(argv_seen(), r.want);
		EXPECT_EQ(codes_, r.codes);
		EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
		codes_.clear();
		answers_.clear();
	}

	/* the account cannot be read: the child says why and ends with 1,
	 * reported as 2 */
	const struct {
		const char *name;
		const char *account; /* null: no file */
		const char *reason;
	} unreadable[] = {
	        {"no file", nullptr, "No such file or directory"},
	        {"not the config format", "config account 'a\n\toption username\n",
	         "Invalid argument"},
	};
	for (const auto &u : unreadable) {
		SCOPED_TRACE(u.name);
		fs::remove(account_);
		fs::remove(dir_ + "/argv");
		if (u.account)
			std::ofstream(account_) << u.account;
		codes_.clear();
		testing::internal::CaptureStderr();
		ASSERT_EQ(send(peer), 0);
		wait_idle();
		const std::string err = testing::internal::GetCapturedStderr();
		EXPECT_NE(err.find("ERR: [get_account] Failed to load uci package: " + account_ +
		                   ": " + u.reason + "\n"),
		          std::string::npos)
		        << err;
		EXPECT_NE(err.find("ERR: Failed to get account"), std::string::npos) << err;
		EXPECT_FALSE(fs::exists(dir_ + "/argv"));
		EXPECT_EQ(codes_, (std::vector<int>{2}));
	}
}

TEST_F(ZmpClientTest, RequestLineAndAnswersWhateverTheTiming)
{
	/* reads until end of input: ends only because stdin is closed after
	 * the request line */
	stub("cat > '" + dir_ + "/stdin'; echo '{\"result\":{\"conn\":0}}'; echo '{\"n\":2}'");
	struct blob_buf b = {};
	blob_buf_init(&b, 0);
	blobmsg_add_string(&b, "mac", "aa:bb");
	blobmsg_add_u32(&b, "n", 7);
	ASSERT_EQ(send(0, b.head), 0);
	wait_idle();
	blob_buf_free(&b);
	EXPECT_EQ(slurp(dir_ + "/stdin"), "{\"mac\":\"aa:bb\",\"n\":7}\n");
	EXPECT_EQ(answers_, (std::vector<std::string>{"{\"result\":{\"conn\":0}}", "{\"n\":2}"}));
	EXPECT_EQ(codes_, (std::vector<int>{0}));

	/* no data: "{}" */
	answers_.clear();
	codes_.clear();
	ASSERT_EQ(send(), 0);
	wait_idle();
	EXPECT_EQ(slurp(dir_ + "/stdin"), "{}\n");

	/* answers and exits at once, many times: the line is never lost */
	stub("printf '{\"result\":{\"conn\":1}}\\n'");
	for (int i = 0; i < 30; i++) {
		answers_.clear();
		codes_.clear();
		ASSERT_EQ(send(), 0);
		wait_idle();
		ASSERT_EQ(answers_, (std::vector<std::string>{"{\"result\":{\"conn\":1}}"}))
		        << "run " << i;
		ASSERT_EQ(codes_, (std::vector<int>{0}));
	}
}

TEST_F(ZmpClientTest, HowTheChildEndedIsReportedOnce)
{
	struct row {
		const char *body;
		std::vector<std::string> answers;
		std::vector<int> codes;
	};
	const row rows[] = {
	        {"exit 0", {}, {0}},
	        {"exit 3", {}, {2}},
	        {"kill -9 $$", {}, {2}},
	        /* a bad line reports 2 at once; later answers still arrive */
	        {"echo 'oops'; echo '{\"a\":1}'; echo '[1]'; exit 0", {"{\"a\":1}"}, {2}},
	        /* a last line without its newline is never parsed */
	        {"echo '{\"a\":1}'; printf '{\"b\":2}'", {"{\"a\":1}"}, {0}},
	        /* an overlong line is bad; the next line is read again */
	        {"head -c 5000 /dev/zero | tr '\\0' x; echo; echo '{\"c\":3}'", {"{\"c\":3}"}, {2}},
	        /* a child that writes without end is stopped */
	        {"yes '{\"d\":4}'", {}, {2}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.body);
		stub(r.body);
		testing::internal::CaptureStdout();
		testing::internal::CaptureStderr();
		ASSERT_EQ(send(), 0);
		wait_idle();
		testing::internal::GetCapturedStdout();
		testing::internal::GetCapturedStderr();
		if (std::string(r.body).rfind("yes", 0) == 0) {
			/* stopped after ZMP_OUTPUT_MAX bytes: at most that many answers */
			EXPECT_LE(answers_.size(), ZMP_OUTPUT_MAX / 8);
			answers_.clear();
		}
		EXPECT_EQ(answers_, r.answers);
		EXPECT_EQ(codes_, r.codes);
		answers_.clear();
		codes_.clear();
	}
}

/* Output over the limit that is only read after the child was reaped (the
 * loop reaps before it serves descriptors) signals nobody: that pid is free
 * again, and a kill timer left armed would end the next child. */
TEST_F(ZmpClientTest, OutputOverTheLimitAfterTheChildEndedLeavesNoKillPending)
{
	stub("yes '{\"a\":1}' | head -n 5000; while [ ! -e '" + dir_ +
	     "/go' ]; do sleep 0.01; done; yes '{\"a\":1}' | head -n 5000; exit 0");
	testing::internal::CaptureStdout();
	testing::internal::CaptureStderr();
	ASSERT_EQ(send(), 0);
	pid_t pid = o_.client.proc.pid;
	for (int i = 0; i < 5000 && answers_.size() < 5000; i++)
		uloop_run_timeout(2);
	ASSERT_EQ(answers_.size(), 5000u);
	/* the rest goes into the pipe and the child ends while the loop is idle */
	std::ofstream(dir_ + "/go") << "";
	auto state = [&] {
		std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
		size_t paren = stat.rfind(')');
		return paren == std::string::npos ? 'X' : stat[paren + 2];
	};
	for (int i = 0; i < 5000 && state() != 'Z'; i++)
		usleep(1000);
	ASSERT_EQ(state(), 'Z');
	wait_idle();
	testing::internal::GetCapturedStdout();
	testing::internal::GetCapturedStderr();
	EXPECT_EQ(codes_, (std::vector<int>{2}));
	EXPECT_FALSE(o_.client.kill_timer.pending);

	/* the next child runs to its own end */
	start_clock();
	stub("sleep 1");
	ASSERT_EQ(send(), 0);
	lv_test_clock_advance(ZMP_KILL_DELAY_MS);
	wait_idle();
	EXPECT_EQ(codes_, (std::vector<int>{2, 0}));
}

TEST_F(ZmpClientTest, OneChildAtATime)
{
	stub("read line; echo '{}'");
	ASSERT_EQ(send(), 0);
	pid_t pid = o_.client.proc.pid;
	testing::internal::CaptureStderr();
	EXPECT_EQ(send(), 2);
	char want[64];
	snprintf(want, sizeof(want), "ERR: Busy sending: %p", static_cast<void *>(&o_.client));
	EXPECT_NE(testing::internal::GetCapturedStderr().find(want), std::string::npos);
	EXPECT_EQ(o_.client.proc.pid, pid);
	wait_idle();
	EXPECT_EQ(codes_, (std::vector<int>{0}));
	EXPECT_EQ(zmp_finish(&o_.client), -1);

	/* zmp_finish ends a running child; its end is reported as 2 */
	stub("exec sleep 30");
	ASSERT_EQ(send(), 0);
	EXPECT_EQ(zmp_finish(&o_.client), 0);
	wait_idle();
	EXPECT_EQ(codes_, (std::vector<int>{0, 2}));
}

TEST_F(ZmpClientTest, AnswerTimeOutOnTheTestClock)
{
	start_clock();
	/* outlives its time-out: 3 at the time-out, SIGTERM, nothing at exit */
	stub("exec sleep 30");
	ASSERT_EQ(send(0, nullptr, 30), 0);
	lv_test_clock_advance(29999);
	EXPECT_TRUE(codes_.empty());
	lv_test_clock_advance(1);
	EXPECT_EQ(codes_, (std::vector<int>{3}));
	wait_idle();
	EXPECT_EQ(codes_, (std::vector<int>{3}));

	/* ignores SIGTERM: killed ZMP_KILL_DELAY_MS later, still one report */
	codes_.clear();
	stub("trap '' TERM; : > '" + dir_ + "/trapped'; while :; do sleep 1; done");
	ASSERT_EQ(send(0, nullptr, 5), 0);
	wait_file(dir_ + "/trapped");
	lv_test_clock_advance(5000);
	EXPECT_EQ(codes_, (std::vector<int>{3}));
	ASSERT_TRUE(o_.client.busy);
	lv_test_clock_advance(ZMP_KILL_DELAY_MS);
	wait_idle();
	EXPECT_EQ(codes_, (std::vector<int>{3}));

	/* ends before its time-out: the timer goes with it */
	codes_.clear();
	stub("exit 0");
	ASSERT_EQ(send(0, nullptr, 30), 0);
	wait_idle();
	EXPECT_FALSE(o_.client.timeout.pending);
	lv_test_clock_advance(60000);
	EXPECT_EQ(codes_, (std::vector<int>{0}));

	/* no time-out at all for 0 or less */
	for (int t : {0, -1}) {
		codes_.clear();
		stub("exec sleep 30");
		ASSERT_EQ(send(0, nullptr, t), 0);
		lv_test_clock_advance(3600 * 1000);
		EXPECT_TRUE(codes_.empty());
		EXPECT_EQ(zmp_finish(&o_.client), 0);
		wait_idle();
		EXPECT_EQ(codes_, (std::vector<int>{2}));
	}
}

TEST_F(ZmpClientTest, PipeEndThatLandsOnAStandardDescriptorSurvivesTheExec)
{
	/* a daemon started with stdin closed: the input pipe's read end is
	 * made as descriptor 0, already where the child needs it */
	stub("cat > '" + dir_ + "/stdin'");
	int saved = dup(0);
	ASSERT_GE(saved, 0);
	close(0);
	int rc = send();
	dup2(saved, 0);
	close(saved);
	ASSERT_EQ(rc, 0);
	wait_idle();
	EXPECT_EQ(slurp(dir_ + "/stdin"), "{}\n");
	EXPECT_EQ(codes_, (std::vector<int>{0}));
}

TEST_F(ZmpClientTest, ChildInheritsOnlyItsThreePipes)
{
	/* what ls holds: its three, the directory it reads, and whatever this
	 * test process itself inherited without close-on-exec */
	stub("readlink /proc/$$/fd/2 > '" + dir_ + "/stderr'; exec ls /proc/self/fd > '" + dir_ +
	     "/fds'");
	std::set<int> want = {0, 1, 2};
	for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
		int fd = std::stoi(e.path().filename().string());
		int fl = fcntl(fd, F_GETFD);
		if (fl >= 0 && !(fl & FD_CLOEXEC))
			want.insert(fd);
	}
	int dir_fd = 3; /* ls's own: the lowest number free in the child */
	while (want.count(dir_fd))
		dir_fd++;
	want.insert(dir_fd);
	ASSERT_EQ(send(), 0);
	wait_idle();
	std::set<int> seen;
	std::istringstream in(slurp(dir_ + "/fds"));
	for (int fd; in >> fd;)
		seen.insert(fd);
	std::string seen_text;
	for (int fd : seen)
		seen_text += std::to_string(fd) + " ";
	EXPECT_TRUE(std::includes(want.begin(), want.end(), seen.begin(), seen.end())) << seen_text;
	EXPECT_TRUE(seen.count(0) && seen.count(1) && seen.count(2));
	EXPECT_EQ(slurp(dir_ + "/stderr"), "/dev/null\n");
}

} // namespace
