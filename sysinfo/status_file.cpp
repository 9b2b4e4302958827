#include "sysinfo/status_file.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libubox/blobmsg_json.h>
}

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
	// The longest value, -2147483648 with its newline, takes 12 characters plus the NUL, so it
	// fits.
	char text[16];
	int len = snprintf(text, sizeof(text), "%d\n", value);
	// mkostemp creates the file with mode 0600; the chmod lets other users read it once renamed. A
	// short write counts as failure.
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

int status_file_open(const char *name, int dir) noexcept
{
	/* non-blocking: opening a FIFO for reading waits for a writer otherwise */
	int fd = openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	struct stat st;
	int err = 0;
	// Checks the open descriptor, not the path, so the file tested is the one later read.
	if (fstat(fd, &st) != 0)
		err = errno;
	else if (!S_ISREG(st.st_mode))
		err = EINVAL;
	if (err) {
		close(fd);
		errno = err;
		return -1;
	}
	return fd;
}

FILE *status_file_fopen(const char *path) noexcept
{
	int fd = status_file_open(path);
	if (fd < 0)
		return nullptr;
	// On success the stream owns the descriptor and fclose closes it; on failure it is still ours
	// to close.
	FILE *fp = fdopen(fd, "r");
	if (!fp) {
		int err = errno;
		close(fd);
		errno = err;
	}
	return fp;
}

char *status_file_read(const char *path, size_t max, size_t *len) noexcept
{
	int fd = status_file_open(path);
	if (fd < 0)
		return nullptr;
	char *text = static_cast<char *>(malloc(max + 1));
	if (!text) {
		close(fd);
		errno = ENOMEM;
		return nullptr;
	}
	/* one byte more than max tells a file that is too long */
	size_t n = 0;
	int err = 0;
	// With max 4 the buffer has 5 bytes: a fifth byte read makes n 5 and gives EFBIG, while n up
	// to 4 leaves room for the NUL.
	while (n <= max) {
		ssize_t got = read(fd, text + n, max + 1 - n);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			err = errno;
		if (got <= 0)
			break;
		n += static_cast<size_t>(got);
	}
	close(fd);
	if (!err && n > max)
		err = EFBIG;
	if (err) {
		free(text);
		errno = err;
		return nullptr;
	}
	text[n] = '\0';
	if (len)
		*len = n;
	return text;
}

bool status_file_load_json(struct blob_buf *buf, const char *path, size_t max) noexcept
{
	blob_buf_free(buf);
	if (blob_buf_init(buf, 0) != 0)
		return false;
	size_t len = 0;
	char *text = status_file_read(path, max, &len);
	if (!text)
		return false;
	bool ok = blobmsg_add_json_from_string(buf, text);
	if (!ok) {
		/* the true reason for the reader's message: nothing in the file, or
		 * not one JSON object */
		size_t i = 0;
		while (i < len && isspace(static_cast<unsigned char>(text[i])))
			i++;
		errno = i == len ? ENODATA : EINVAL;
	}
	free(text);
	return ok;
}
