#include "mesh/zmp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libubox/blobmsg_json.h>
}
#include <uci.h>

#include "core/container_of.h"
#include "core/log.h"

const char *g_zmp_account_file = "/etc/config/loginvault";

namespace
{

/* The account, read in the child only; the buffers grow as copy_string
 * needs. */
char *g_username;
size_t g_username_cap;
char *g_shadow;
size_t g_shadow_cap;

unsigned long monotonic_seconds() noexcept
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<unsigned long>(ts.tv_sec);
}

int copy_string(char **dst, size_t *cap, const char *text) noexcept
{
	size_t needed = strlen(text) + 1;
	if (*cap < needed) {
		auto *buf = static_cast<char *>(malloc(needed));
		if (!buf) {
			LV_ERR_T("copy_string", "malloc: %s", strerror(errno));
			return 1;
		}
		free(*dst);
		*dst = buf;
	}
	memcpy(*dst, text, needed);
	*cap = needed;
	return 0;
}

const char *get_option_string(struct uci_context *ctx, struct uci_section *s,
                              const char *name) noexcept
{
	struct uci_element *e = nullptr;
	if (uci_lookup_next(ctx, &e, &s->options, name) != 0 || !e)
		return nullptr;
	struct uci_option *o = uci_to_option(e);
	return o->type == UCI_TYPE_STRING ? o->v.string : nullptr;
}

/* Why a package could not be loaded, for its log line: the configuration
 * store reports its own codes and leaves errno as it was. */
int load_errno(int err, int sys_errno) noexcept
{
	switch (err) {
	case UCI_ERR_NOTFOUND:
		return ENOENT;
	case UCI_ERR_MEM:
		return ENOMEM;
	case UCI_ERR_IO:
		return sys_errno ? sys_errno : EIO;
	default: /* a syntax error, a bad name */
		return EINVAL;
	}
}

/* The first section's "username" and "shadow"; 0, or -1 on a failure that
 * leaves the child without an account. Missing options are no failure. */
int get_account() noexcept
{
	struct uci_context *ctx = uci_alloc_context();
	if (!ctx) {
		LV_ERR_T("get_account", "uci_alloc_context: %s", strerror(errno));
		return -1;
	}
	struct uci_package *pkg = nullptr;
	errno = 0;
	const int err = uci_load(ctx, g_zmp_account_file, &pkg);
	if (err != UCI_OK || !pkg) {
		LV_ERR_T("get_account", "Failed to load uci package: %s: %s", g_zmp_account_file,
		         strerror(load_errno(err, errno)));
		uci_free_context(ctx);
		return -1;
	}
	int rc = 0;
	if (pkg->sections.next != &pkg->sections) {
		struct uci_section *s = uci_to_section(list_to_element(pkg->sections.next));
		const char *user = get_option_string(ctx, s, "username");
		const char *shadow = get_option_string(ctx, s, "shadow");
		if (user && shadow &&
		    (copy_string(&g_username, &g_username_cap, user) != 0 ||
		     copy_string(&g_shadow, &g_shadow_cap, shadow) != 0))
			rc = -1;
	}
	uci_unload(ctx, pkg);
	uci_free_context(ctx);
	/* the shadow value never reaches a log line */
	LV_DBG("get_account", "Username:%s", lv_log_escape(g_username ? g_username : "").text);
	return rc;
}

/* Puts fd on target; closes fd when it is none of the standard three. */
void move_fd(int fd, int target) noexcept
{
	if (fd < 0)
		return;
	// dup2 gives the target a descriptor without the close-on-exec flag, which the pipe ends
	// carry; with fd equal to target it would change nothing, hence the other branch.
	if (fd != target)
		dup2(fd, target);
	else /* already in place: it must survive the exec */
		fcntl(fd, F_SETFD, 0);
	if (fd > 2)
		close(fd);
}

[[noreturn]] void run_child(int ipipe[2], int opipe[2], const char *code, const char *addr) noexcept
{
	uloop_done();
	if (ipipe[1] > 2)
		close(ipipe[1]);
	if (opipe[0] > 2)
		close(opipe[0]);

	// Unset entries are null. The longest command fills indexes 0 to 9, so index 10 stays null as
	// the end mark execvp needs.
	const char *argv[11] = {"zmpcli", "-o", code};
	if (addr) {
		if (get_account() != 0) {
			LV_ERR("Failed to get account");
			_exit(1);
		}
		argv[3] = "-u";
		argv[4] = addr;
		argv[5] = "-s";
		argv[6] = "-U";
		if (g_username && g_username[0] && g_shadow && g_shadow[0]) {
			argv[7] = g_username;
			argv[8] = "-P";
			argv[9] = g_shadow;
		}
	}

	int err = open("/dev/null", O_WRONLY);
	// A pipe that zmp_send could not make is -1 here, and /dev/null takes its place: the child
	// then reads end of input at once or writes into nothing.
	int in = ipipe[0] >= 0 ? ipipe[0] : open("/dev/null", O_RDONLY);
	int out = opipe[1] >= 0 ? opipe[1] : open("/dev/null", O_WRONLY);
	move_fd(in, 0);
	move_fd(out, 1);
	move_fd(err, 2);

	execvp("zmpcli", const_cast<char *const *>(argv));
	LV_ERR_T("execute_zmpcli", "execvp(%s): %s", "zmpcli", strerror(errno));
	_exit(1);
}

void close_stream(struct ustream_fd *s) noexcept
{
	if (s->fd.fd == -1)
		return;
	// ustream_free takes the descriptor out of the event loop, so it must come before close, after
	// which the number may be reused.
	ustream_free(&s->stream);
	close(s->fd.fd);
	s->fd.fd = -1;
}

void zmp_close_streams(zmp_client *c) noexcept
{
	close_stream(&c->stdin_stream);
	close_stream(&c->stdout_stream);
}

void report(zmp_client *c, int code) noexcept
{
	if (c->finished || !c->finished_cb)
		return;
	// Set before the callback, so that it is not entered twice for one send. When the time-out has
	// reported ZMP_TIMEOUT and the child then dies of SIGTERM, the ZMP_FAILED from proc_exited_cb
	// is dropped.
	c->finished = true;
	c->finished_cb(c, code);
}

void stop_child(zmp_client *c) noexcept
{
	/* a child already reaped (output drained at its exit) has a pid that may
	 * belong to another process by now */
	if (!c->proc.pending)
		return;
	kill(c->proc.pid, SIGTERM);
	// An armed timer is left alone, so that repeated calls do not push the SIGKILL further back.
	if (!c->kill_timer.pending)
		uloop_timeout_set(&c->kill_timer, ZMP_KILL_DELAY_MS);
}

void handle_line(zmp_client *c, char *line) noexcept
{
	LV_DBG("stdout_notify_read", "Responded at %lu: %s ", monotonic_seconds(),
	       lv_log_escape(line).text);
	blob_buf_init(&c->response, 0);
	if (blobmsg_add_json_from_string(&c->response, line)) {
		if (c->data_cb)
			c->data_cb(c, c->response.head);
		return;
	}
	// A bad line does not stop the child: later lines are still parsed and can reach data_cb after
	// the failure was reported.
	LV_ERR("Failed to parse response: %s", lv_log_escape(line).text);
	report(c, ZMP_FAILED);
}

/* Takes what arrived into the line buffer and hands over every complete
 * line. A line longer than ZMP_LINE_MAX counts as a bad answer and is skipped
 * up to its newline; a child that writes more than ZMP_OUTPUT_MAX in all is
 * stopped. */
void take_output(zmp_client *c, const char *data, int len) noexcept
{
	if (c->output_bytes > ZMP_OUTPUT_MAX)
		return;
	c->output_bytes += static_cast<uint32_t>(len);
	// The chunk that crosses the limit is dropped whole: with 65000 bytes taken, another 1024 make
	// 66024, above 65536, and none of those 1024 is parsed.
	if (c->output_bytes > ZMP_OUTPUT_MAX) {
		LV_ERR("Too much output from zmpcli, stopping it");
		report(c, ZMP_FAILED);
		stop_child(c);
		return;
	}
	for (int i = 0; i < len; i++) {
		char ch = data[i];
		if (ch == '\n') {
			if (!c->line_skip) {
				c->line[c->line_len] = '\0';
				handle_line(c, c->line);
			}
			c->line_len = 0;
			c->line_skip = false;
			continue;
		}
		if (c->line_skip)
			continue;
		// A line of exactly 4096 characters passes, its terminator going into the extra last byte;
		// the 4097th character leads here. Cutting at 64 keeps the log entry short.
		if (c->line_len == ZMP_LINE_MAX) {
			c->line[64] = '\0';
			LV_ERR("Failed to parse response: %s", lv_log_escape(c->line).text);
			report(c, ZMP_FAILED);
			c->line_skip = true;
			continue;
		}
		c->line[c->line_len++] = ch;
	}
}

void stdout_notify_read(struct ustream *s, int bytes) noexcept
{
	(void)bytes;
	auto *c =
	        LV_CONTAINER_OF(LV_CONTAINER_OF(s, ustream_fd, stream), zmp_client, stdout_stream);
	int len;
	char *data;
	while ((data = ustream_get_read_buf(s, &len)) && len > 0) {
		take_output(c, data, len);
		ustream_consume(s, len);
	}
}

/* A child that prints its answer and exits at once may be reaped before its
 * output was served: read what the pipe still holds before it is closed. */
void drain_stdout(zmp_client *c) noexcept
{
	if (c->stdout_stream.fd.fd == -1)
		return;
	// Bytes ustream has already buffered are older than those still in the pipe, so they go first.
	stdout_notify_read(&c->stdout_stream.stream, 0);
	char buf[1024];
	for (;;) {
		ssize_t n = read(c->stdout_stream.fd.fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		// Ends at end of file and also on EAGAIN: uloop sets the descriptor non-blocking, so a
		// pipe still held open by another process does not stall the loop.
		if (n <= 0)
			break;
		take_output(c, buf, static_cast<int>(n));
	}
}

void stdout_notify_state(struct ustream *s) noexcept
{
	auto *sfd = LV_CONTAINER_OF(s, ustream_fd, stream);
	auto *c = LV_CONTAINER_OF(sfd, zmp_client, stdout_stream);
	LV_DBG("stdout_notify_state", "stdout closed");
	drain_stdout(c);
	close_stream(sfd);
}

void stdin_notify_state(struct ustream *s) noexcept
{
	auto *sfd = LV_CONTAINER_OF(s, ustream_fd, stream);
	LV_DBG("stdin_notify_state", "_stdin state changed: eof=%d, err=%d", s->eof,
	       s->write_error);
	if (s->eof || s->write_error)
		close_stream(sfd);
}

void stdin_notify_write(struct ustream *s, int bytes) noexcept
{
	auto *sfd = LV_CONTAINER_OF(s, ustream_fd, stream);
	LV_DBG("stdin_notify_write", "%d bytes written to _stdin", bytes);
	/* the request is one line: once it is out, the child sees end of input */
	if (ustream_pending_data(s, true) == 0)
		close_stream(sfd);
}

void proc_exited_cb(struct uloop_process *p, int ret) noexcept
{
	auto *c = LV_CONTAINER_OF(p, zmp_client, proc);
	uloop_timeout_cancel(&c->timeout);
	uloop_timeout_cancel(&c->kill_timer);
	// Draining can still deliver lines, and a bad one reports ZMP_FAILED before the exit status is
	// looked at, so it outweighs a status of 0. The response buffer is needed until this is done.
	drain_stdout(c);
	zmp_close_streams(c);
	blob_buf_free(&c->response);
	int code;
	if (WIFSIGNALED(ret)) {
		LV_DBG("proc_exited_cb", "Process terminated");
		code = ZMP_FAILED;
	} else {
		LV_DBG("proc_exited_cb", "Process exited: %d", WEXITSTATUS(ret));
		code = WEXITSTATUS(ret) == 0 ? ZMP_DONE : ZMP_FAILED;
	}
	report(c, code);
	// Cleared after the report, so a zmp_send made from inside finished_cb gets 2.
	c->busy = false;
}

void zmp_timeout_cb(struct uloop_timeout *t) noexcept
{
	auto *c = LV_CONTAINER_OF(t, zmp_client, timeout);
	report(c, ZMP_TIMEOUT);
	stop_child(c);
}

void zmp_kill_cb(struct uloop_timeout *t) noexcept
{
	auto *c = LV_CONTAINER_OF(t, zmp_client, kill_timer);
	if (c->busy)
		kill(c->proc.pid, SIGKILL);
}

void write_data(zmp_client *c, struct blob_attr *data) noexcept
{
	char *text = nullptr;
	if (data) {
		text = blobmsg_format_json(data, true);
		if (!text)
			LV_ERR_T("write_data", "blobmsg_format_json: %s", strerror(errno));
		else
			LV_DBG("write_data", "Writing data: %s", text);
	}
	if (c->stdin_stream.fd.fd != -1) {
		const char *body = text ? text : "{}";
		size_t n = strlen(body);
		auto *line = static_cast<char *>(malloc(n + 2));
		if (line) {
			memcpy(line, body, n);
			line[n] = '\n';
			line[n + 1] = '\0';
			ustream_write(&c->stdin_stream.stream, line, static_cast<int>(n + 1),
			              false);
			free(line);
		}
		// When the whole line went into the pipe at once nothing is pending, and the stream is
		// closed here so that the child sees end of input; otherwise stdin_notify_write closes it
		// later.
		if (c->stdin_stream.fd.fd != -1 &&
		    ustream_pending_data(&c->stdin_stream.stream, true) == 0)
			close_stream(&c->stdin_stream);
	}
	free(text);
}

} // namespace

LV_EXPORT void zmp_init(struct zmp_client *c)
{
	c->busy = false;
	c->finished = false;
	c->stdin_stream = {};
	c->stdout_stream = {};
	// The cleared structs hold descriptor 0, which close_stream would take for an open stream; -1
	// says there is none.
	c->stdin_stream.fd.fd = -1;
	c->stdout_stream.fd.fd = -1;
	c->stdin_stream.stream.string_data = true;
	c->stdout_stream.stream.string_data = true;
	c->stdin_stream.stream.notify_state = stdin_notify_state;
	c->stdin_stream.stream.notify_write = stdin_notify_write;
	c->stdout_stream.stream.notify_read = stdout_notify_read;
	c->stdout_stream.stream.notify_state = stdout_notify_state;
	c->proc = {};
	c->proc.cb = proc_exited_cb;
	c->timeout = {};
	c->timeout.cb = zmp_timeout_cb;
	c->kill_timer = {};
	c->kill_timer.cb = zmp_kill_cb;
	c->response = {};
	c->line_len = 0;
	c->line_skip = false;
	c->output_bytes = 0;
}

namespace
{

/* The two pipes to the child; a pipe that cannot be made stays -1 and the
 * child gets /dev/null in its place. */
void open_pipes(int ipipe[2], int opipe[2]) noexcept
{
	if (pipe2(ipipe, O_CLOEXEC) != 0) {
		LV_ERR_T("zmp_send", "ipipe: %s", strerror(errno));
		ipipe[0] = ipipe[1] = -1;
	}
	if (pipe2(opipe, O_CLOEXEC) != 0) {
		LV_ERR_T("zmp_send", "opipe: %s", strerror(errno));
		opipe[0] = opipe[1] = -1;
	}
}

void close_pipes(const int ipipe[2], const int opipe[2]) noexcept
{
	const int fds[] = {ipipe[0], ipipe[1], opipe[0], opipe[1]};
	for (int fd : fds)
		if (fd >= 0)
			close(fd);
}

/* Forks the child, which runs zmpcli and never returns; the pid, or -1. */
pid_t fork_child(int ipipe[2], int opipe[2], const char *code, const char *addr) noexcept
{
	/* A SIGTERM sent before the child has left the loop's handlers behind
	 * would be caught and lost: hold it until the child's handlers are the
	 * defaults again. */
	sigset_t term, saved;
	sigemptyset(&term);
	sigaddset(&term, SIGTERM);
	sigaddset(&term, SIGINT);
	sigprocmask(SIG_BLOCK, &term, &saved);
	pid_t pid = fork();
	if (pid == 0) {
		signal(SIGTERM, SIG_DFL);
		signal(SIGINT, SIG_DFL);
		sigprocmask(SIG_SETMASK, &saved, nullptr);
		run_child(ipipe, opipe, code, addr);
	}
	int err = errno;
	sigprocmask(SIG_SETMASK, &saved, nullptr);
	errno = err;
	return pid;
}

/* The parent's side: the child is watched, its output read and its input
 * written through streams on the pipes' other ends. */
void watch_child(zmp_client *c, pid_t pid, const int ipipe[2], const int opipe[2]) noexcept
{
	c->proc.pid = pid;
	uloop_process_add(&c->proc);
	c->line_len = 0;
	c->line_skip = false;
	c->output_bytes = 0;
	if (opipe[0] >= 0) {
		ustream_fd_init(&c->stdout_stream, opipe[0]);
		close(opipe[1]);
	}
	if (ipipe[0] >= 0) {
		ustream_fd_init(&c->stdin_stream, ipipe[1]);
		close(ipipe[0]);
	}
}

} // namespace

LV_EXPORT int zmp_send(struct zmp_client *c, uint32_t addr, const char *code,
                       struct blob_attr *data, int timeout_s)
{
	if (c->busy) {
		LV_ERR("Busy sending: %p", static_cast<void *>(c));
		return 2;
	}
	LV_DBG("zmp_send", "Sent at %lu", monotonic_seconds());
	char dotted[INET_ADDRSTRLEN] = "";
	if (addr) {
		struct in_addr in = {addr};
		inet_ntop(AF_INET, &in, dotted, sizeof(dotted));
	}
	zmp_close_streams(c);

	int ipipe[2] = {-1, -1};
	int opipe[2] = {-1, -1};
	open_pipes(ipipe, opipe);
	pid_t pid = fork_child(ipipe, opipe, code, addr ? dotted : nullptr);
	if (pid < 0) {
		LV_ERR_T("zmp_send", "fork: %s", strerror(errno));
		close_pipes(ipipe, opipe);
		return 1;
	}
	watch_child(c, pid, ipipe, opipe);
	write_data(c, data);
	LV_DBG("zmp_send", "Sending ZMP command");
	if (timeout_s > 0)
		uloop_timeout_set(&c->timeout, timeout_s * 1000);
	c->finished = false;
	c->busy = true;
	return 0;
}

LV_EXPORT int zmp_finish(struct zmp_client *c)
{
	if (!c->busy)
		return -1;
	// The end is reported later: when SIGTERM ends the child, proc_exited_cb passes ZMP_FAILED to
	// finished_cb, unless an outcome was reported before.
	stop_child(c);
	return 0;
}

void zmp_release(struct zmp_client *c)
{
	uloop_timeout_cancel(&c->timeout);
	uloop_timeout_cancel(&c->kill_timer);
	if (c->busy) {
		// Taken off uloop's list first, so that the loop neither reaps this pid nor calls
		// proc_exited_cb; the waitpid below collects the child instead.
		uloop_process_delete(&c->proc);
		kill(c->proc.pid, SIGKILL);
		while (waitpid(c->proc.pid, nullptr, 0) < 0 && errno == EINTR) {
		}
		c->busy = false;
	}
	zmp_close_streams(c);
	blob_buf_free(&c->response);
}
