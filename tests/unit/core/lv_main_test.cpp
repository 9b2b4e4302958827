#include <cstdlib>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/lv_main.h"

namespace
{

/* With no descriptor left, neither the console nor inotify can be opened: the
 * redirection failure is reported and the daemon gives up with status 255. */
TEST(LvMainDeathTest, NoInotifyExits255)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	auto starve = [] {
		struct rlimit saved;
		getrlimit(RLIMIT_NOFILE, &saved);
		int next = dup(0);
		close(next);
		struct rlimit rl = {static_cast<rlim_t>(next), saved.rlim_max};
		setrlimit(RLIMIT_NOFILE, &rl);
		char prog[] = "linkvane";
		char *argv[] = {prog, nullptr};
		int rc = lv_main(1, argv);
		/* the sanitizers' exit checks need descriptors of their own */
		setrlimit(RLIMIT_NOFILE, &saved);
		exit(rc);
	};
	EXPECT_EXIT(starve(), testing::ExitedWithCode(255),
	            "^linkvane: Failed to redirect stdout/stderr to /dev/console: Too many open "
	            "files.*\nlinkvane: ERR: Failed to initialize inotify\n$");
}

} // namespace
