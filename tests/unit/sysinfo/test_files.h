#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

extern "C" {
#include <libubox/ulog.h>
}

#include "core/log.h"

namespace sysinfo_test
{

/* A fresh directory for the files a reader is pointed at, removed afterwards;
 * log lines go to the console streams only, at full level. */
class TempDirTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/lv-sysinfo-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		ulog_open(ULOG_SYSLOG, LOG_DAEMON, nullptr);
		lv_log_set_level(LV_LOG_DBG);
	}
	void TearDown() override
	{
		lv_log_set_level(LV_LOG_INFO);
		std::filesystem::remove_all(dir_);
	}

	std::string path(std::string_view name) const
	{
		return (dir_ / name).string();
	}
	/* writes content to name (binary-safe); returns the path */
	std::string write(std::string_view name, std::string_view content) const
	{
		std::ofstream(path(name), std::ios::binary | std::ios::trunc)
		        .write(content.data(), static_cast<std::streamsize>(content.size()));
		return path(name);
	}

	std::filesystem::path dir_;
};

/* Captures what the logging facility writes to stdout and stderr. */
struct LogCapture {
	LogCapture()
	{
		fflush(stdout);
		fflush(stderr);
		::testing::internal::CaptureStdout();
		::testing::internal::CaptureStderr();
	}
	std::string finish()
	{
		fflush(stdout);
		fflush(stderr);
		std::string out = ::testing::internal::GetCapturedStdout();
		return out + ::testing::internal::GetCapturedStderr();
	}
};

} // namespace sysinfo_test
