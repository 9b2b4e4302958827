/* Status files are read only when they are regular files, and never block:
 * the helper itself, then a FIFO planted at every path a reader opens. */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "probe/dns_codec.h"
#include "sysinfo/proc_net.h"
#include "sysinfo/status_file.h"
#include "sysinfo/work_mode.h"
#include "unit/sysinfo/test_files.h"
#include "watch/file_watch.h"

namespace
{

class StatusFileTest : public sysinfo_test::TempDirTest
{
      protected:
	void SetUp() override
	{
		TempDirTest::SetUp();
		/* a reader that blocks on a FIFO ends the test here instead of
		 * leaving it to the suite's time-out */
		alarm(20);
	}
	void TearDown() override
	{
		alarm(0);
		TempDirTest::TearDown();
	}
	std::string fifo(const char *name) const
	{
		std::string p = path(name);
		EXPECT_EQ(mkfifo(p.c_str(), 0600), 0) << p;
		return p;
	}
};

TEST_F(StatusFileTest, OnlyRegularFilesAreRead)
{
	write("small", "abc");
	write("exact", std::string(16, 'x'));
	write("long", std::string(17, 'x'));
	fifo("fifo");
	std::filesystem::create_directory(path("dir"));
	struct {
		std::string path;
		const char *text; /* null: fails with err */
		int err;
	} cases[] = {
	        {path("small"), "abc", 0},          {path("exact"), "xxxxxxxxxxxxxxxx", 0},
	        {path("long"), nullptr, EFBIG},     {path("fifo"), nullptr, EINVAL},
	        {path("dir"), nullptr, EINVAL},     {"/dev/null", nullptr, EINVAL},
	        {path("missing"), nullptr, ENOENT},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		size_t len = 0;
		errno = 0;
		char *text = status_file_read(c.path.c_str(), 16, &len);
		if (c.text) {
			ASSERT_NE(text, nullptr) << strerror(errno);
			EXPECT_STREQ(text, c.text);
			EXPECT_EQ(len, strlen(c.text));
		} else {
			EXPECT_EQ(text, nullptr);
			EXPECT_EQ(errno, c.err);
		}
		free(text);
		if (c.err == EFBIG)
			continue;
		errno = 0;
		FILE *fp = status_file_fopen(c.path.c_str());
		EXPECT_EQ(fp != nullptr, c.text != nullptr);
		if (fp) {
			EXPECT_EQ(fgetc(fp), c.text[0]);
			EXPECT_EQ(fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
			fclose(fp);
		} else {
			EXPECT_EQ(errno, c.err);
		}
	}
	/* relative to a directory descriptor */
	int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	int fd = status_file_open("small", dir);
	EXPECT_GE(fd, 0);
	close(fd);
	EXPECT_EQ(status_file_open("fifo", dir), -1);
	EXPECT_EQ(errno, EINVAL);
	close(dir);
}

/* A FIFO at each read path gives that reader's failure: its message and its
 * neutral result, at once. */
TEST_F(StatusFileTest, FifoAtEveryReadPathFailsAtOnce)
{
	const std::string d = dir_.string();
	struct {
		const char *what;
		const char *fifo_name;
		const char *other_file; /* written beside the FIFO, "name=content" */
		std::function<bool()> failed;
		std::string message; /* empty: the reader logs nothing */
	} cases[] = {
	        {"work_mode", "work_mode", nullptr,
	         [&] {
		         work_mode_info info{};
		         return sysinfo::work_mode_read(&info, path("work_mode").c_str()) == -1;
	         },
	         "Read " + d + "/work_mode: Invalid argument"},
	        {"group-info", "group-info", nullptr,
	         [&] { return sysinfo::mode_read(nullptr, d.c_str()) == MODE_UNKNOWN; },
	         "Failed to open " + d + "/group-info: Invalid argument"},
	        {"is_binded", "is_binded", "group-info={}",
	         [&] { return sysinfo::mode_read(nullptr, d.c_str()) == MODE_UNKNOWN; },
	         "No role attr found in group-info"},
	        {"sys_mode", "sys_mode", "group-info={\"role\":\"AP\"}",
	         [&] { return sysinfo::mode_read(nullptr, d.c_str()) == MODE_UNKNOWN; },
	         "Failed to open " + d + "/sys_mode: Invalid argument"},
	        {"digest", "watched", nullptr,
	         [&] {
		         uint8_t md5[16];
		         return file_md5sum(md5, d.c_str(), "watched") == -1;
	         },
	         "fopen(" + d + "/watched): Invalid argument"},
	        {"resolver", "resolv.conf", nullptr,
	         [&] {
		         sockaddr_storage ss{};
		         return dns_default_server_from(path("resolv.conf").c_str(),
		                                        reinterpret_cast<sockaddr *>(&ss), 0,
		                                        true) == -EINVAL;
	         },
	         ""},
	        {"dev table", "dev", nullptr,
	         [&] {
		         uint32_t rx = 0, tx = 0;
		         return sysinfo::netdev_bytes_read(path("dev").c_str(), &rx, &tx, "eth") !=
		                0;
	         },
	         "Failed to open " + d + "/dev: Invalid argument"},
	        {"route table", "route", nullptr,
	         [&] { return sysinfo::defgw_read(path("route").c_str(), "br-wan") == 0; },
	         "Failed to open " + d + "/route: Invalid argument"},
	        {"arp table", "arp", nullptr,
	         [&] {
		         return std::string(sysinfo::arp_read(path("arp").c_str(), 0x0100a8c0)) ==
		                "00:00:00:00:00:00";
	         },
	         "Failed to open " + d + "/arp: Invalid argument"},
	        {"rarp table", "rarp", nullptr,
	         [&] { return sysinfo::rarp_read(path("rarp").c_str(), "00:11:22:33:44:55") == 0; },
	         "Failed to open " + d + "/rarp: Invalid argument"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::filesystem::remove_all(dir_);
		std::filesystem::create_directory(dir_);
		fifo(c.fifo_name);
		if (c.other_file) {
			std::string file = c.other_file; /* "name=content" */
			write(file.substr(0, file.find('=')), file.substr(file.find('=') + 1));
		}
		sysinfo_test::LogCapture log;
		bool failed = c.failed();
		std::string out = log.finish();
		EXPECT_TRUE(failed) << out;
		if (!c.message.empty()) {
			EXPECT_NE(out.find(c.message), std::string::npos) << out;
		}
	}
}

} // namespace
