/* libfwdstat, the stand-in for the router's forwarding-counter module, loaded
 * into a real child process. */

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

struct reading {
	int rc = -9, err = -9;
	unsigned len = 0, rx = 0, tx = 0;
	unsigned long long other = 0;
};

struct result {
	std::vector<reading> reads;
	int so_type = -9;
};

class FwdstatTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		dir_ = std::filesystem::temp_directory_path() /
		       ("fwdstat_test." + std::to_string(getpid()));
		std::filesystem::create_directories(dir_);
		file_ = (dir_ / "counters").string();
	}
	void TearDown() override
	{
		std::filesystem::remove_all(dir_);
	}
	void counters(const std::string &text)
	{
		std::ofstream(file_) << text;
	}
	/* runs the client with the library preloaded, env on top of a clean one */
	result run(const std::vector<std::string> &env, const std::vector<std::string> &args)
	{
		/* by name through the library path: LD_PRELOAD splits at spaces */
		std::vector<std::string> envs = {"LD_PRELOAD=" LV_FWDSTAT_NAME,
		                                 "LD_LIBRARY_PATH=" LV_FWDSTAT_DIR,
		                                 "ASAN_OPTIONS=verify_asan_link_order=0"};
		/* a cross build's tests run under qemu-user, which needs its library root */
		if (const char *root = getenv("QEMU_LD_PREFIX"))
			envs.push_back(std::string("QEMU_LD_PREFIX=") + root);
		envs.insert(envs.end(), env.begin(), env.end());
		std::vector<std::string> argv = {LV_FWDSTAT_CLIENT};
		argv.insert(argv.end(), args.begin(), args.end());
		std::vector<char *> ep, ap;
		for (auto &e : envs)
			ep.push_back(e.data());
		ep.push_back(nullptr);
		for (auto &a : argv)
			ap.push_back(a.data());
		ap.push_back(nullptr);

		result r;
		int out[2];
		if (pipe2(out, O_CLOEXEC) != 0)
			return r;
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
		pid_t pid = -1;
		const int rc = posix_spawn(&pid, ap[0], &fa, nullptr, ap.data(), ep.data());
		posix_spawn_file_actions_destroy(&fa);
		close(out[1]);
		std::string text;
		char buf[256];
		for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;)
			text.append(buf, static_cast<size_t>(n));
		close(out[0]);
		if (rc != 0)
			return r;
		int status = -1;
		waitpid(pid, &status, 0);
		EXPECT_EQ(status, 0);
		std::istringstream lines(text);
		for (std::string line; std::getline(lines, line);) {
			reading x;
			if (sscanf(line.c_str(), "rc=%d errno=%d len=%u rx=%u tx=%u other=%llu",
			           &x.rc, &x.err, &x.len, &x.rx, &x.tx, &x.other) == 6)
				r.reads.push_back(x);
			else
				sscanf(line.c_str(), "so_type=%d", &r.so_type);
		}
		return r;
	}

	std::filesystem::path dir_;
	std::string file_;
};

TEST_F(FwdstatTest, FileSourceFillsRxAndTxModulo32Bits)
{
	struct {
		const char *content;
		unsigned rx, tx;
	} cases[] = {
	        {"5 7\n", 5, 7},
	        {"4294967301 4294967295", 5, 4294967295u}, /* 2^32 + 5 wraps to 5 */
	        {"0 0", 0, 0},
	};
	for (const auto &c : cases) {
		counters(c.content);
		result r = run({"LV_FWDSTAT_FILE=" + file_}, {"36"});
		ASSERT_EQ(r.reads.size(), 1u) << c.content;
		const reading &x = r.reads[0];
		EXPECT_EQ(x.rc, 0) << c.content;
		EXPECT_EQ(x.len, 36u);
		EXPECT_EQ(x.rx, c.rx) << c.content;
		EXPECT_EQ(x.tx, c.tx) << c.content;
		EXPECT_EQ(x.other, 0u);
		EXPECT_EQ(r.so_type, SOCK_DGRAM) << "other options pass through";
	}
}

TEST_F(FwdstatTest, CopiesAtMostTheGivenLengthAndWritesItBack)
{
	counters("5 7");
	struct {
		std::vector<std::string> env;
		const char *len;
		unsigned back;
		unsigned rx, tx;
	} cases[] = {
	        {{}, "0", 0, 0, 0},    /* a zero length copies nothing, and succeeds */
	        {{}, "20", 20, 5, 0},  /* up to index 4 */
	        {{}, "100", 36, 5, 7}, /* never more than the record */
	        {{"LV_FWDSTAT_LEN=24"}, "36", 24, 5, 0},
	};
	for (const auto &c : cases) {
		auto env = c.env;
		env.push_back("LV_FWDSTAT_FILE=" + file_);
		result r = run(env, {c.len});
		ASSERT_EQ(r.reads.size(), 1u) << c.len;
		EXPECT_EQ(r.reads[0].rc, 0) << c.len;
		EXPECT_EQ(r.reads[0].len, c.back) << c.len;
		EXPECT_EQ(r.reads[0].rx, c.rx) << c.len;
		EXPECT_EQ(r.reads[0].tx, c.tx) << c.len;
	}
}

TEST_F(FwdstatTest, FailuresAndNoSource)
{
	struct {
		std::vector<std::string> env;
		int err;
	} cases[] = {
	        {{}, ENOPROTOOPT}, /* no source: the kernel's own answer */
	        {{"LV_FWDSTAT_FILE=/nonexistent/counters"}, EIO},
	        {{"LV_FWDSTAT_IFACE=nosuch0"}, ENODEV},
	};
	for (const auto &c : cases) {
		result r = run(c.env, {"36"});
		ASSERT_EQ(r.reads.size(), 1u);
		EXPECT_EQ(r.reads[0].rc, -1);
		EXPECT_EQ(r.reads[0].err, c.err);
		EXPECT_EQ(r.so_type, SOCK_DGRAM);
	}
	counters("garbage");
	result r = run({"LV_FWDSTAT_FILE=" + file_}, {"36"});
	ASSERT_EQ(r.reads.size(), 1u);
	EXPECT_EQ(r.reads[0].err, EIO) << "a file without two numbers";
}

TEST_F(FwdstatTest, InterfaceSourceCountsPacketsBothWays)
{
	/* datagrams to 127.0.0.1 leave and enter lo: both counters move */
	result r = run({"LV_FWDSTAT_IFACE=lo"}, {"36", "5"});
	ASSERT_EQ(r.reads.size(), 2u);
	ASSERT_EQ(r.reads[0].rc, 0);
	ASSERT_EQ(r.reads[1].rc, 0);
	EXPECT_GE(r.reads[1].rx - r.reads[0].rx, 5u);
	EXPECT_GE(r.reads[1].tx - r.reads[0].tx, 5u);
}

} // namespace
