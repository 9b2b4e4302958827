/*
 * Checks how the network detector records a success in the once_online file and passes results to
 * its owner. The fixture points the status directory to a temporary one and clears g_once_online,
 * which tells whether the file has been written. A result given to set_detection_result may write
 * that file and then reaches the owner's callback, which collects it in g_results. The loop must
 * be up before the file watch and is ended after it.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <libubus.h>

extern "C" {
#include <libubox/uloop.h>
}

#include "core/log.h"
#include "detect/net_detector.h"
#include "sysinfo/status_file.h"
#include "unit/core/capture.h"
#include "watch/file_watch.h"

namespace fs = std::filesystem;

namespace
{

std::vector<int> g_results;

void on_result(struct detector *, int r)
{
	g_results.push_back(r);
}

std::string read_file(const fs::path &p)
{
	std::ifstream f(p);
	return std::string((std::istreambuf_iterator<char>(f)), {});
}

class NetDetectorTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/lv-netdet-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		// Borrows the buffer of dir_, so dir_ must not change during a test, and TearDown points
		// the global elsewhere before the string is destroyed.
		g_status_dir = dir_.c_str();
		g_once_online = 0;
		g_results.clear();
		lv_log_set_level(LV_LOG_ERR);
		ASSERT_EQ(uloop_init(), 0);
		ASSERT_EQ(file_watch_init(), 0);
	}
	void TearDown() override
	{
		g_status_dir = "/tmp";
		file_watch_destroy();
		uloop_done();
		fs::remove_all(dir_);
	}
	fs::path once_online() const
	{
		return fs::path(dir_) / "once_online";
	}

	std::string dir_;
};

TEST_F(NetDetectorTest, OnceOnlineReplacesAPlantedSymlink)
{
	// Writing through the link would overwrite this file, so its content shows whether the link
	// itself was replaced.
	const fs::path victim = fs::path(dir_) / "victim";
	std::ofstream(victim) << "keep\n";
	fs::create_symlink(victim, once_online());
	EXPECT_EQ(write_once_online_file(1), 0);
	EXPECT_EQ(g_once_online, 1);
	EXPECT_FALSE(fs::is_symlink(once_online()));
	EXPECT_EQ(read_file(once_online()), "1\n");
	EXPECT_EQ(read_file(victim), "keep\n");
}

/* A write of 1 that fails leaves g_once_online at 0 and is tried again at the
 * next success; the owner hears of both successes, and without a bus no event
 * goes out. */
TEST_F(NetDetectorTest, AFailedWriteIsRetriedAtTheNextSuccess)
{
	struct detector *dt = net_detector_alloc(on_result);
	ASSERT_NE(dt, nullptr);
	fs::create_directory(once_online()); /* in the way of the rename */
	auto cap = capture([&] { set_detection_result(dt, DT_SUCCEEDED); });
	EXPECT_EQ(cap.err, "linkvane: ERR: [write_once_online_file] Failed to open " +
	                           once_online().string() + ": Is a directory\n");
	EXPECT_EQ(g_once_online, 0);
	// With the directory gone the same call can succeed. It tries again because g_once_online is
	// still 0.
	fs::remove(once_online());
	set_detection_result(dt, DT_SUCCEEDED);
	EXPECT_EQ(read_file(once_online()), "1\n");
	EXPECT_EQ(g_once_online, 1);
	// The failed write does not hold back the result: the callback ran both times.
	EXPECT_EQ(g_results, (std::vector<int>{DT_SUCCEEDED, DT_SUCCEEDED}));
	// No bus connection was made in this test, so sending returns the connection error instead of
	// waiting.
	EXPECT_EQ(send_event_online(0, 0x01020304), UBUS_STATUS_CONNECTION_FAILED);
	net_dt_free(dt);
}

} // namespace
