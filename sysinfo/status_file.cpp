#include "sysinfo/status_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"

const char *g_status_dir = "/tmp";

int write_status_file(const char *name, int value, const char *tag)
{
	char path[256];
	char tmp[256];
	snprintf(path, sizeof(path), "%s/%s", g_status_dir, name);
	snprintf(tmp, sizeof(tmp), "%s/.%s.XXXXXX", g_status_dir, name);

	int fd = mkostemp(tmp, O_CLOEXEC);
	if (fd < 0) {
		int err = errno;
		LV_ERR_T(tag, "Failed to open %s: %s", path, strerror(err));
		return -1;
	}
	char text[16];
	int len = snprintf(text, sizeof(text), "%d\n", value);
	bool ok = fchmod(fd, 0644) == 0 && write(fd, text, static_cast<size_t>(len)) == len;
	int err = errno;
	if (close(fd) != 0 && ok) {
		ok = false;
		err = errno;
	}
	if (ok && rename(tmp, path) != 0) {
		ok = false;
		err = errno;
	}
	if (!ok) {
		unlink(tmp);
		LV_ERR_T(tag, "Failed to open %s: %s", path, strerror(err));
		return -1;
	}
	return 0;
}
