#include "watch/file_watch.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libubox/md5.h>
#include <libubox/ulog.h>
#include <libubox/uloop.h>
}

#include "core/log.h"

namespace
{

namespace fs = std::filesystem;

struct call {
	std::string who;
	std::string dir;
	std::string name;
	uint32_t mask;
};

/* A registration's priv: who it is, where its calls go, and an optional
 * action run inside the callback. */
struct reg {
	std::string who;
	std::vector<call> *calls;
	std::string dir, name;
	void *cookie = nullptr;
	bool remove_self = false;
};

int record_cb(const char *dir, const char *name, uint32_t mask, void *priv)
{
	auto *r = static_cast<reg *>(priv);
	/* removing first: the strings must outlive the removal within the call */
	if (r->remove_self) {
		EXPECT_EQ(file_watch_del(r->dir.c_str(), r->name.c_str(), r->cookie), 0);
		r->cookie = nullptr;
	}
	r->calls->push_back({r->who, dir, name, mask});
	return 0;
}

struct LogCapture {
	LogCapture()
	{
		fflush(stdout);
		fflush(stderr);
		testing::internal::CaptureStdout();
		testing::internal::CaptureStderr();
	}
	std::string finish()
	{
		fflush(stdout);
		fflush(stderr);
		std::string out = testing::internal::GetCapturedStdout();
		return out + testing::internal::GetCapturedStderr();
	}
};

bool contains(const std::string &hay, const std::string &needle)
{
	return hay.find(needle) != std::string::npos;
}

class FileWatchTest : public testing::Test
{
      protected:
	void SetUp() override
	{
		ulog_open(ULOG_SYSLOG, LOG_DAEMON, nullptr);
		lv_log_set_level(LV_LOG_DBG);
		char tmpl[] = "/tmp/lv-watch-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		LogCapture quiet;
		ASSERT_EQ(file_watch_init(), 0);
		(void)quiet.finish();
	}
	void TearDown() override
	{
		LogCapture quiet;
		file_watch_destroy();
		(void)quiet.finish();
		lv_log_set_level(LV_LOG_INFO);
		fs::permissions(dir_, fs::perms::owner_all);
		fs::remove_all(dir_);
	}

	std::string path(const std::string &name) const
	{
		return dir_ + "/" + name;
	}
	void write(const std::string &name, const std::string &content) const
	{
		std::ofstream(path(name), std::ios::binary | std::ios::trunc) << content;
	}
	reg &add(const std::string &who, const std::string &name, bool check_md5,
	         const std::string &dir = {})
	{
		regs_.push_back(std::make_unique<reg>());
		reg &r = *regs_.back();
		r.who = who;
		r.calls = &calls_;
		r.dir = dir.empty() ? dir_ : dir;
		r.name = name;
		r.cookie = file_watch_add(r.dir.c_str(), name.c_str(), record_cb, &r, check_md5);
		EXPECT_NE(r.cookie, nullptr) << who;
		return r;
	}
	/* runs the loop until it has been idle for a while; returns the calls seen */
	std::vector<call> pump()
	{
		for (int i = 0; i < 3; i++)
			uloop_run_timeout(30);
		return std::exchange(calls_, {});
	}
	static std::vector<std::string> who(const std::vector<call> &calls)
	{
		std::vector<std::string> w;
		for (const call &c : calls)
			w.push_back(c.who);
		return w;
	}
	/* kernel watches on our inotify descriptor, from /proc/self/fdinfo */
	static int kernel_watches()
	{
		int n = 0;
		for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
			std::error_code ec;
			if (fs::read_symlink(e.path(), ec).string() != "anon_inode:inotify")
				continue;
			std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
			for (std::string line; std::getline(info, line);)
				n += line.rfind("inotify wd:", 0) == 0;
		}
		return n;
	}

	std::string dir_;
	std::vector<call> calls_;
	std::vector<std::unique_ptr<reg>> regs_;
};

using Names = std::vector<std::string>;

TEST_F(FileWatchTest, LimitsAndDirectoryChecks)
{
	std::string d190 = dir_ + "/" + std::string(190 - dir_.size() - 1, 'd');
	std::string d191 = d190 + "e";
	ASSERT_EQ(d190.size(), 190u);
	fs::create_directory(d190);
	fs::create_directory(d191);
	fs::create_directory(dir_ + "/noread");
	fs::permissions(dir_ + "/noread", fs::perms::owner_write | fs::perms::owner_exec |
	                                          fs::perms::group_read | fs::perms::others_read);
	write("plain", "x");
	write("plain-noread", "x");
	fs::permissions(path("plain-noread"), fs::perms::owner_write);
	const std::string n64(64, 'n');

	const struct {
		std::string dir, name;
		bool ok;
		std::vector<std::string> lines;
	} cases[] = {
	        {d190, n64, true, {}},
	        {d191, "f", false, {"ERR: Directory path is too long: " + d191 + "\n"}},
	        {dir_, n64 + "x", false, {"ERR: Filename is too long: " + n64 + "x\n"}},
	        {dir_ + "/absent",
	         "f",
	         false,
	         {"ERR: [validate_dir] stat(" + dir_ + "/absent): No such file or directory\n",
	          "ERR: Invalid directory: " + dir_ + "/absent\n"}},
	        /* refused by the mode bit alone, even when we could read it */
	        {dir_ + "/noread",
	         "f",
	         false,
	         {"ERR: " + dir_ + "/noread: not readable\n",
	          "ERR: Invalid directory: " + dir_ + "/noread\n"}},
	        {path("plain"),
	         "f",
	         false,
	         {"ERR: " + path("plain") + ": not a directory\n",
	          "ERR: Invalid directory: " + path("plain") + "\n"}},
	        {path("plain-noread"),
	         "f",
	         false,
	         {"ERR: " + path("plain-noread") + ": not readable\n"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.dir + " " + c.name);
		LogCapture log;
		void *cookie =
		        file_watch_add(c.dir.c_str(), c.name.c_str(), record_cb, nullptr, false);
		std::string out = log.finish();
		EXPECT_EQ(cookie != nullptr, c.ok) << out;
		for (const std::string &line : c.lines)
			EXPECT_TRUE(contains(out, line)) << line << " in " << out;
		if (cookie) {
			EXPECT_EQ(file_watch_del(c.dir.c_str(), c.name.c_str(), cookie), 0);
		}
	}
	EXPECT_EQ(kernel_watches(), 0);
}

TEST_F(FileWatchTest, ContentFilterCountsTheFirst25600Bytes)
{
	std::string content(30000, 'a');
	write("f", content);
	add("plain", "f", false);
	add("md5", "f", true);

	const struct {
		const char *what;
		size_t pos; /* byte to change, npos: rewrite unchanged */
		Names called;
	} steps[] = {
	        {"same content", std::string::npos, {"plain"}},
	        {"byte 0", 0, {"md5", "plain"}},
	        {"byte 25599", 25599, {"md5", "plain"}},
	        {"byte 25600", 25600, {"plain"}},
	        {"last byte", 29999, {"plain"}},
	};
	for (const auto &s : steps) {
		SCOPED_TRACE(s.what);
		if (s.pos != std::string::npos)
			content[s.pos] = static_cast<char>(content[s.pos] + 1);
		/* a rewrite is one IN_CLOSE_WRITE (the truncating open is no event) */
		write("f", content);
		std::vector<call> calls = pump();
		EXPECT_EQ(who(calls), s.called);
		for (const call &c : calls) {
			EXPECT_EQ(c.mask, static_cast<uint32_t>(IN_CLOSE_WRITE));
			EXPECT_EQ(c.dir, dir_);
			EXPECT_EQ(c.name, "f");
		}
	}
}

TEST_F(FileWatchTest, NewestRegistrationIsCalledFirst)
{
	write("f", "");
	add("first", "f", false);
	add("second", "f", true);
	add("third", "f", false);
	add("other file", "g", false);
	write("f", "new");
	EXPECT_EQ(who(pump()), (Names{"third", "second", "first"}));
	/* the same function and pointer twice are two registrations */
	reg &r = *regs_.front();
	void *again = file_watch_add(r.dir.c_str(), "f", record_cb, &r, false);
	ASSERT_NE(again, nullptr);
	EXPECT_NE(again, r.cookie);
	write("f", "newer");
	EXPECT_EQ(who(pump()), (Names{"first", "third", "second", "first"}));
}

TEST_F(FileWatchTest, FileMovedIntoPlaceIsReportedOnceAndItsDigestKept)
{
	write("f", "old");
	add("md5", "f", true);
	write(".f.tmp", "new");
	(void)pump();
	fs::rename(path(".f.tmp"), path("f"));
	std::vector<call> calls = pump();
	ASSERT_EQ(who(calls), Names{"md5"});
	EXPECT_EQ(calls[0].mask, static_cast<uint32_t>(IN_MOVED_TO));
	write("f", "new");
	EXPECT_TRUE(pump().empty());
}

TEST_F(FileWatchTest, DeletedFileCountsAsOneChangeAndItsReturnAsAnother)
{
	write("f", "content");
	add("md5", "f", true);
	LogCapture log;
	fs::remove(path("f"));
	std::vector<call> gone = pump();
	std::string out = log.finish();
	ASSERT_EQ(who(gone), Names{"md5"});
	EXPECT_EQ(gone[0].mask, static_cast<uint32_t>(IN_DELETE));
	EXPECT_TRUE(contains(out, "ERR: [file_md5sum] fopen(" + path("f") +
	                                  "): No such file or directory\n"))
	        << out;

	/* re-created empty: IN_CREATE is the change, IN_CLOSE_WRITE repeats it */
	close(open(path("f").c_str(), O_CREAT | O_WRONLY, 0644));
	std::vector<call> back = pump();
	ASSERT_EQ(who(back), Names{"md5"});
	EXPECT_EQ(back[0].mask, static_cast<uint32_t>(IN_CREATE));
}

TEST_F(FileWatchTest, DirectoriesUnknownNamesAndLongNamesCallNothing)
{
	write("f", "");
	add("sub", "sub", false);
	add("f", "f", false);
	const std::string n64(64, 'n');
	add("n64", n64, false);
	LogCapture log;
	fs::create_directory(path("sub"));
	write("unwatched", "x");
	write(std::string(70, 'l'), "x");
	fs::remove(path("sub"));
	/* a 64-character name does not fit the shared buffer; the event around
	 * it still arrives in order */
	write("f", "1");
	write(n64, "x");
	write("f", "2");
	std::vector<call> calls = pump();
	std::string out = log.finish();
	EXPECT_EQ(who(calls), (Names{"f", "n64", "n64", "f"}));
	EXPECT_EQ(calls.at(1).mask, static_cast<uint32_t>(IN_CREATE));
	EXPECT_EQ(calls.at(2).mask, static_cast<uint32_t>(IN_CLOSE_WRITE));
	EXPECT_TRUE(contains(out, "dbg: [inotify_fd_readable_cb] INotify event ignored\n"));
	EXPECT_TRUE(contains(out, "dbg: [inotify_fd_readable_cb] File " + path("f") +
	                                  " changed: mask=00000008\n"))
	        << out;
}

TEST_F(FileWatchTest, CallbackMayRemoveItsOwnRegistration)
{
	write("f", "");
	reg &older = add("older", "f", false);
	reg &newer = add("newer", "f", true);
	newer.remove_self = true;
	write("f", "1");
	EXPECT_EQ(who(pump()), (Names{"newer", "older"}));
	write("f", "2");
	EXPECT_EQ(who(pump()), Names{"older"});

	/* the last one of the directory: _FILE and _WATCH go while it runs */
	older.remove_self = true;
	LogCapture log;
	write("f", "3");
	write("f", "4");
	std::vector<call> calls = pump();
	std::string out = log.finish();
	EXPECT_EQ(who(calls), Names{"older"});
	EXPECT_TRUE(contains(out, "dbg: [watch_free] _WATCH freed: " + dir_ + "\n")) << out;
	EXPECT_EQ(kernel_watches(), 0);
}

int add_during_dispatch_cb(const char *dir, const char *name, uint32_t mask, void *priv)
{
	auto *r = static_cast<reg *>(priv);
	r->calls->push_back({r->who, dir, name, mask});
	if (!r->cookie)
		r->cookie = file_watch_add(dir, name, record_cb, priv, false);
	return 0;
}

TEST_F(FileWatchTest, RegistrationAddedDuringDispatchWaitsForTheNextEvent)
{
	write("f", "");
	reg late{"late", &calls_, dir_, "f"};
	ASSERT_NE(file_watch_add(dir_.c_str(), "f", add_during_dispatch_cb, &late, false), nullptr);
	write("f", "1");
	EXPECT_EQ(who(pump()), Names{"late"});
	write("f", "2");
	EXPECT_EQ(who(pump()), (Names{"late", "late"}));
}

TEST_F(FileWatchTest, KernelWatchFollowsTheLastRegistration)
{
	write("g", "");
	reg &f = add("f", "f", false);
	reg &g = add("g", "g", true);
	EXPECT_EQ(kernel_watches(), 1);
	LogCapture log;
	EXPECT_EQ(file_watch_del(dir_.c_str(), "f", nullptr), 0);
	EXPECT_EQ(file_watch_del(dir_.c_str(), "f", g.cookie), 0); /* g's cookie, f's name */
	EXPECT_EQ(file_watch_del((dir_ + "/").c_str(), "g", g.cookie), 0);
	std::string out = log.finish();
	EXPECT_TRUE(contains(out, "(cookie=(nil)) removed from watch list\n")) << out;
	EXPECT_TRUE(contains(out, "dbg: [watch_cb_del] Tried to delete unwatched callback: "))
	        << out;
	write("g", "still watched");
	EXPECT_EQ(who(pump()), Names{"g"});

	EXPECT_EQ(file_watch_del(dir_.c_str(), "f", f.cookie), 0);
	EXPECT_EQ(kernel_watches(), 1);
	EXPECT_EQ(file_watch_del(dir_.c_str(), "g", g.cookie), 0);
	EXPECT_EQ(kernel_watches(), 0);
	write("g", "unwatched");
	EXPECT_TRUE(pump().empty());

	LogCapture log2;
	add("g again", "g", false);
	EXPECT_TRUE(contains(log2.finish(), "dbg: [watch_alloc] A new _WATCH allocated: " + dir_));
	EXPECT_EQ(kernel_watches(), 1);
	write("g", "watched again");
	EXPECT_EQ(who(pump()), Names{"g again"});
}

TEST_F(FileWatchTest, TwoSpellingsOfOneDirectoryAreTwoKeysOnOneKernelWatch)
{
	write("f", "");
	write("g", "");
	std::string slash = dir_ + "/";
	LogCapture log;
	add("plain", "f", false);
	reg &s = add("slash", "f", false, slash);
	add("slash g", "g", false, slash);
	std::string out = log.finish();
	EXPECT_TRUE(contains(out, "A new _WATCH allocated: " + dir_ + "\n"));
	EXPECT_TRUE(contains(out, "A new _WATCH allocated: " + slash + "\n"));
	EXPECT_EQ(kernel_watches(), 1);

	/* an event goes to the first key (in string order) that has the name */
	write("f", "1");
	write("g", "1");
	std::vector<call> calls = pump();
	EXPECT_EQ(who(calls), (Names{"plain", "slash g"}));
	EXPECT_EQ(calls.at(1).dir, slash);

	/* freeing one key keeps the descriptor the other still uses */
	EXPECT_EQ(file_watch_del(slash.c_str(), "f", s.cookie), 0);
	EXPECT_EQ(file_watch_del(slash.c_str(), "g", regs_.back()->cookie), 0);
	EXPECT_EQ(kernel_watches(), 1);
	write("f", "2");
	EXPECT_EQ(who(pump()), Names{"plain"});
}

TEST_F(FileWatchTest, DirectoryRemovedUnderTheWatchIsReportedOnce)
{
	std::string sub = path("sub");
	fs::create_directory(sub);
	reg &r = add("f", "f", false, sub);
	LogCapture log;
	fs::remove(sub);
	EXPECT_TRUE(pump().empty());
	std::string out = log.finish();
	EXPECT_TRUE(contains(out, "WARN: [inotify_fd_readable_cb] Watch on " + sub + " lost\n"))
	        << out;
	/* our own removal is not a loss */
	LogCapture log2;
	EXPECT_EQ(file_watch_del(sub.c_str(), "f", r.cookie), 0);
	add("g", "g", false);
	EXPECT_EQ(file_watch_del(dir_.c_str(), "g", regs_.back()->cookie), 0);
	(void)pump();
	EXPECT_FALSE(contains(log2.finish(), " lost\n"));
}

TEST_F(FileWatchTest, InitTwiceChangesNothing)
{
	write("f", "");
	add("f", "f", false);
	EXPECT_EQ(file_watch_init(), 0);
	write("f", "1");
	EXPECT_EQ(who(pump()), Names{"f"});
	EXPECT_EQ(kernel_watches(), 1);
}

std::string hex(const uint8_t md5[16])
{
	char buf[33];
	for (int i = 0; i < 16; i++)
		snprintf(buf + 2 * i, 3, "%02x", md5[i]);
	return buf;
}

TEST_F(FileWatchTest, DigestCoversTheWindowOnly)
{
	std::string big(30000, 'x');
	big[100] = 'y';
	write("big", big);
	write("head", big.substr(0, 25600));
	write("abc", "abc");
	write("empty", "");

	uint8_t a[16], b[16];
	EXPECT_EQ(file_md5sum(a, dir_.c_str(), "big"), 25600);
	EXPECT_EQ(file_md5sum(b, dir_.c_str(), "head"), 25600);
	EXPECT_EQ(md5sum_equal(a, b), 1);
	EXPECT_EQ(file_md5sum(a, dir_.c_str(), "abc"), 3);
	EXPECT_EQ(hex(a), "900150983cd24fb0d6963f7d28e17f72");
	EXPECT_EQ(md5sum_equal(a, b), 0);
	EXPECT_EQ(file_md5sum(a, dir_.c_str(), "empty"), 0);
	EXPECT_EQ(hex(a), "d41d8cd98f00b204e9800998ecf8427e");

	uint8_t untouched[16];
	memset(untouched, 0x5a, sizeof(untouched));
	LogCapture log;
	EXPECT_EQ(file_md5sum(untouched, dir_.c_str(), "absent"), -1);
	EXPECT_EQ(file_md5sum(untouched, std::string(300, 'd').c_str(), "x"), -1);
	EXPECT_TRUE(contains(log.finish(), "ERR: [file_md5sum] fopen("));
	for (uint8_t byte : untouched)
		EXPECT_EQ(byte, 0x5a);
}

} // namespace
