/* Watches files under /tmp and prints every call as "= who dir name mask";
 * writes /tmp/.watch-ready once registered and ends when /tmp/stop is
 * written. Run inside the sandbox by the component tests. */
#include <cstdio>
#include <fstream>

extern "C" {
#include <libubox/uloop.h>
}

#include "watch/file_watch.h"

namespace
{

int print_cb(const char *dir, const char *name, uint32_t mask, void *priv)
{
	printf("= %s %s %s %08x\n", static_cast<const char *>(priv), dir, name, mask);
	return 0;
}

int stop_cb(const char *, const char *, uint32_t, void *)
{
	uloop_end();
	return 0;
}

} // namespace

int main()
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	if (file_watch_init() != 0)
		return 1;
	/* "/tmp" and "/tmp/" are two keys on one kernel watch */
	const struct {
		const char *dir, *name, *who;
		bool check_md5;
	} regs[] = {
	        {"/tmp", "work_mode", "changes", true},
	        {"/tmp", "work_mode", "all", false},
	        {"/tmp/", "work_mode", "slash", false},
	        {"/tmp/", "is_binded", "slash", false},
	};
	for (const auto &r : regs)
		if (!file_watch_add(r.dir, r.name, print_cb, const_cast<char *>(r.who),
		                    r.check_md5))
			return 1;
	if (!file_watch_add("/tmp", "stop", stop_cb, nullptr, false))
		return 1;
	std::ofstream("/tmp/.watch-ready") << "1\n";
	uloop_run();
	file_watch_destroy();
	return 0;
}
