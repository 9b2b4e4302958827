/* Tests that read the forwarding counters need libfwdstat in front of the C
 * library: before main, the program runs itself again with it preloaded (for
 * test discovery and by-hand runs alike). The counters then come from the file
 * the test names in LV_FWDSTAT_FILE. */

#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace
{

__attribute__((constructor)) void preload_fwdstat(int, char **argv)
{
	const char *have = getenv("LD_PRELOAD");
	if (have && strstr(have, LV_FWDSTAT_NAME))
		return;
	/* by name, found through the library path: LD_PRELOAD splits at spaces,
	 * so it cannot hold a build tree's path that has one */
	std::string want = LV_FWDSTAT_NAME;
	if (have && *have)
		want += std::string(":") + have;
	setenv("LD_PRELOAD", want.c_str(), 1);
	std::string dirs = LV_FWDSTAT_DIR;
	if (const char *old = getenv("LD_LIBRARY_PATH"); old && *old)
		dirs += std::string(":") + old;
	setenv("LD_LIBRARY_PATH", dirs.c_str(), 1);
	/* the library comes before the sanitizer runtime then */
	std::string asan = "verify_asan_link_order=0";
	if (const char *opts = getenv("ASAN_OPTIONS"); opts && *opts)
		asan = std::string(opts) + ":" + asan;
	setenv("ASAN_OPTIONS", asan.c_str(), 1);
	execv("/proc/self/exe", argv);
	/* carries on without: the tests that need it fail with a clear read error */
}

} // namespace
