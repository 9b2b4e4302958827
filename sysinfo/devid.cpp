#include "sysinfo/devid.h"

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/log.h"

namespace
{

constexpr int k_devid_len = 40;

char g_devid_buf[k_devid_len + 1];
const char *g_devid; /* set once a valid identity was read */
bool g_devid_failed; /* the last read failed, at g_devid_failed_at */
int64_t g_devid_failed_at;

/* Starts argv with its standard output on a pipe; returns the read end, or -1
 * with errno set. A fixed argument vector, no shell. */
int spawn_reader(const char *const argv[], pid_t *pid) noexcept
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		return -1;
	pid_t child = fork();
	if (child < 0) {
		int err = errno;
		close(fds[0]);
		close(fds[1]);
		errno = err;
		return -1;
	}
	if (child == 0) {
		/* the event loop ignores SIGPIPE; the program gets the default back */
		signal(SIGPIPE, SIG_DFL);
		if (dup2(fds[1], STDOUT_FILENO) < 0)
			_exit(127);
		execvp(argv[0], const_cast<char *const *>(argv));
		_exit(127);
	}
	close(fds[1]);
	*pid = child;
	return fds[0];
}

/* The bound of the wait is on real time, as the loop's stall passes. */
long now_ms() noexcept
{
	struct timespec ts = {};
	clock_gettime(CLOCK_BOOTTIME, &ts);
	return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* The loop's clock, for the spacing of the tries. */
int64_t loop_ms() noexcept
{
	struct timespec ts = {};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* Reads up to 41 characters, stopping at the end, a NUL, a newline or the
 * deadline. */
int read_identity(int fd, long deadline) noexcept
{
	int len = 0;
	while (len <= k_devid_len) {
		struct pollfd pfd = {fd, POLLIN, 0};
		long left = deadline - now_ms();
		if (left <= 0)
			break;
		/* a signal for the loop (a child's exit) cuts the wait short: wait
		 * again, or the read below would block past the deadline */
		int ready = poll(&pfd, 1, static_cast<int>(left));
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready <= 0)
			break;
		char c;
		ssize_t n = read(fd, &c, 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0 || c == '\0' || c == '\n')
			break;
		if (len < k_devid_len)
			g_devid_buf[len] = c;
		len++;
	}
	return len;
}

/* Waits for the program until the deadline, then ends it: the daemon's one
 * loop must not hang on it. */
void reap(pid_t pid, long deadline) noexcept
{
	for (;;) {
		pid_t r = waitpid(pid, nullptr, WNOHANG);
		if (r == pid || (r < 0 && errno != EINTR))
			return;
		if (now_ms() >= deadline)
			break;
		usleep(1000);
	}
	kill(pid, SIGKILL);
	while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
	}
}

} // namespace

namespace sysinfo
{

const char *devid_read(const char *const argv[], int timeout_ms) noexcept
{
	if (g_devid)
		return g_devid;
	pid_t pid = -1;
	int fd = spawn_reader(argv, &pid);
	if (fd < 0) {
		int err = errno;
		LV_ERR_T("util_get_devid", "popen: %s", strerror(err));
		return nullptr;
	}
	long deadline = now_ms() + timeout_ms;
	int len = read_identity(fd, deadline);
	close(fd);
	reap(pid, deadline);
	if (len == k_devid_len) {
		g_devid_buf[k_devid_len] = '\0';
		g_devid = g_devid_buf;
		return g_devid;
	}
	LV_ERR("Invalid dev_id: len=%d", len);
	memset(g_devid_buf, 0, sizeof(g_devid_buf));
	return nullptr;
}

const char *devid_get(const char *const argv[], int timeout_ms) noexcept
{
	if (g_devid)
		return g_devid;
	if (g_devid_failed && loop_ms() - g_devid_failed_at < k_devid_retry_ms)
		return nullptr;
	const char *id = devid_read(argv, timeout_ms);
	g_devid_failed = !id;
	g_devid_failed_at = loop_ms();
	return id;
}

void devid_forget() noexcept
{
	g_devid = nullptr;
	g_devid_failed = false;
	g_devid_failed_at = 0;
	memset(g_devid_buf, 0, sizeof(g_devid_buf));
}

} // namespace sysinfo

LV_EXPORT const char *util_get_devid(void)
{
	static const char *const argv[] = {"fwident", "DEV_ID", nullptr};
	return sysinfo::devid_get(argv, sysinfo::k_devid_timeout_ms);
}
