#pragma once

/* Line commands for the node helper programs of the mesh tests: read from a
 * FIFO on the event loop, each line handed to run() and reported as
 * "ok LINE" or "failed LINE" through say(); "ready" is said from inside the
 * loop, so that a SIGTERM from then on ends it (one sent before uloop_run
 * would be forgotten). */

#include <fcntl.h>
#include <unistd.h>

#include <string>

extern "C" {
#include <libubox/uloop.h>
}

namespace fifo_commands
{

using run_fn = bool (*)(const std::string &line);
using say_fn = void (*)(const std::string &line);

namespace detail
{
inline run_fn g_run;
inline say_fn g_say;
inline uloop_fd g_fd;
inline uloop_timeout g_ready;
inline std::string g_pending;

inline void on_readable(uloop_fd *u, unsigned int)
{
	char buf[512];
	ssize_t n;
	while ((n = read(u->fd, buf, sizeof(buf))) > 0)
		g_pending.append(buf, static_cast<size_t>(n));
	size_t nl;
	while ((nl = g_pending.find('\n')) != std::string::npos) {
		std::string line = g_pending.substr(0, nl);
		g_pending.erase(0, nl + 1);
		bool ok = g_run(line);
		g_say((ok ? "ok " : "failed ") + line);
	}
}
} // namespace detail

/* After uloop_init: false when the FIFO cannot be opened. */
inline bool attach(const char *fifo, run_fn run, say_fn say)
{
	/* read-write, so the FIFO never reports end of file between writers */
	int fd = open(fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return false;
	detail::g_run = run;
	detail::g_say = say;
	detail::g_fd.fd = fd;
	detail::g_fd.cb = detail::on_readable;
	detail::g_ready.cb = [](uloop_timeout *) { detail::g_say("ready"); };
	uloop_timeout_set(&detail::g_ready, 0);
	return uloop_fd_add(&detail::g_fd, ULOOP_READ) == 0;
}

} // namespace fifo_commands
