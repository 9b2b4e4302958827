// The sandbox keeper: PID 1 of the sandbox's namespaces. lv::Sandbox starts it in
// fresh namespaces; it builds the mount layout, brings loopback up, then serves
// spawn/kill requests on the control socket, reaps every process (orphans included),
// and copies the console pseudo-terminal and the /dev/log socket into files.
// When the control socket closes it kills everything and exits, which takes the
// namespaces (and every interface in them) down.
//
// Usage: lv-sandbox-keeper <control fd> <host root> <keep|remove> [reachable dir]...
// Each reachable dir (the build and source trees) stays at its own path inside even
// when it lies under /tmp or /var/run, which the sandbox replaces.
#include "sandbox_proto.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace
{

using lv::proto::Head;

int ctl = -1;
int console_master = -1;
int console_file = -1;
int log_sock = -1;
int syslog_file = -1;
std::set<pid_t> spawned; // exit events go out for these only, not for orphans

std::string errmsg(const std::string &what)
{
	return what + ": " + std::strerror(errno);
}

// A harness busy elsewhere must not stall the keeper (and with it the console pump
// a daemon writes into): what the socket cannot take now waits in a queue.
std::deque<std::vector<char>> outq;

void flush_out()
{
	while (!outq.empty()) {
		ssize_t n = send(ctl, outq.front().data(), outq.front().size(),
		                 MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return;
		outq.pop_front(); // sent, or the harness is gone (shutdown follows)
	}
}

void send_msg(const Head &h, const std::vector<std::string> &strs = {})
{
	outq.push_back(lv::proto::encode(h, strs));
	flush_out();
}

[[noreturn]] void fail(const std::string &msg)
{
	send_msg(Head{lv::proto::failed, 0, 0, 0, 0}, {msg});
	std::fprintf(stderr, "lv-sandbox-keeper: %s\n", msg.c_str());
	_exit(1);
}

void write_all(int fd, const char *p, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return;
		p += w;
		n -= static_cast<size_t>(w);
	}
}

// --- mount layout ---------------------------------------------------------------

void must_mount(const char *src, const char *dst, const char *type, unsigned long flags,
                const char *data = nullptr)
{
	if (mount(src, dst, type, flags, data) < 0)
		fail(errmsg(std::string("mount ") + (type ? type : "") + " " + (src ? src : "") +
		            " on " + dst));
}

int must_open(const std::string &path, int flags, mode_t mode = 0)
{
	int fd = open(path.c_str(), flags | O_CLOEXEC, mode);
	if (fd < 0)
		fail(errmsg("open " + path));
	return fd;
}

std::string fd_path(int fd)
{
	return "/proc/self/fd/" + std::to_string(fd);
}

void bind_fd(int fd, const char *dst)
{
	must_mount(fd_path(fd).c_str(), dst, nullptr, MS_BIND);
}

// An empty regular file or directory to bind something onto.
void make_target(const char *path, bool dir)
{
	if (dir) {
		if (mkdir(path, 0755) < 0 && errno != EEXIST)
			fail(errmsg(std::string("mkdir ") + path));
		return;
	}
	int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0)
		fail(errmsg(std::string("create ") + path));
	close(fd);
}

// A host directory that must stay reachable at its own path inside.
struct held_dir {
	std::string path; // canonical
	int fd;
};
std::vector<std::string> bound_back; // bound again inside, outermost first

bool is_under(const std::string &path, const std::string &dir)
{
	return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
	                       (dir == "/" || path[dir.size()] == '/'));
}

// Opened before anything is covered; directories that do not exist are skipped.
std::vector<held_dir> hold_dirs(const std::vector<std::string> &dirs)
{
	std::vector<held_dir> held;
	for (const auto &d : dirs) {
		char *real = realpath(d.c_str(), nullptr);
		if (!real)
			continue;
		std::string path(real);
		std::free(real);
		int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (fd >= 0)
			held.push_back({path, fd});
	}
	// parents first: a child is then reachable through its parent's bind
	std::sort(held.begin(), held.end(),
	          [](const held_dir &a, const held_dir &b) { return a.path < b.path; });
	return held;
}

// Binds each held directory that a covered mount point hid back at its path
// (creating the mount point in the sandbox's own directory), so that the host's
// build tree can run inside a sandbox whose /tmp replaced the tree's parent.
void bind_back(std::vector<held_dir> &held, const std::vector<std::string> &covered)
{
	for (auto &h : held) {
		bool hidden = false;
		for (const auto &c : covered)
			hidden = hidden || is_under(h.path, c);
		for (const auto &b : bound_back)
			hidden = hidden && !is_under(h.path, b);
		if (hidden) {
			std::error_code ec;
			std::filesystem::create_directories(h.path, ec);
			if (ec)
				fail("mkdir " + h.path + ": " + ec.message());
			must_mount(fd_path(h.fd).c_str(), h.path.c_str(), nullptr,
			           MS_BIND | MS_REC);
			bound_back.push_back(h.path);
		}
		close(h.fd);
	}
	held.clear();
}

// /etc/config does not exist on a development host: lay an overlay over /etc whose
// upper layer lives in the host root, then create the mount point there.
void mount_etc_config(const std::string &root, int config_fd)
{
	struct stat st;
	if (stat("/etc/config", &st) < 0 || !S_ISDIR(st.st_mode)) {
		std::string upper = root + "/etc.upper", work = root + "/etc.work";
		mkdir(upper.c_str(), 0755);
		mkdir(work.c_str(), 0755);
		std::string opts = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
		if (mount("overlay", "/etc", "overlay", 0, (opts + ",userxattr").c_str()) < 0)
			must_mount("overlay", "/etc", "overlay", 0, opts.c_str());
		make_target("/etc/config", true);
	}
	bind_fd(config_fd, "/etc/config");
}

// A fresh /dev holding only what processes here need, plus our console and log.
void mount_dev(int slave_path_fd, int log_path_fd)
{
	static const char *const nodes[] = {"null",    "zero", "full", "random",
	                                    "urandom", "tty",  "ptmx", "net/tun"};
	std::vector<std::pair<const char *, int>> keep;
	for (const char *n : nodes) {
		int fd = open((std::string("/dev/") + n).c_str(), O_PATH | O_CLOEXEC);
		if (fd >= 0)
			keep.emplace_back(n, fd);
	}
	int pts = must_open("/dev/pts", O_PATH | O_DIRECTORY);

	must_mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_STRICTATIME, "mode=755");
	for (auto [name, fd] : keep) {
		std::string dst = std::string("/dev/") + name;
		if (std::strchr(name, '/'))
			make_target(dst.substr(0, dst.rfind('/')).c_str(), true);
		make_target(dst.c_str(), false);
		bind_fd(fd, dst.c_str());
		close(fd);
	}
	make_target("/dev/pts", true);
	bind_fd(pts, "/dev/pts");
	close(pts);
	make_target("/dev/shm", true);
	must_mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
	static const char *const links[][2] = {{"/proc/self/fd", "/dev/fd"},
	                                       {"/proc/self/fd/0", "/dev/stdin"},
	                                       {"/proc/self/fd/1", "/dev/stdout"},
	                                       {"/proc/self/fd/2", "/dev/stderr"}};
	for (const auto &l : links)
		if (symlink(l[0], l[1]) < 0)
			fail(errmsg(std::string("symlink ") + l[1]));
	make_target("/dev/console", false);
	bind_fd(slave_path_fd, "/dev/console");
	make_target("/dev/log", false);
	bind_fd(log_path_fd, "/dev/log");
}

void loopback_up()
{
	int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (s < 0)
		fail(errmsg("socket"));
	ifreq ifr{};
	std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
	if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0)
		fail(errmsg("SIOCGIFFLAGS lo"));
	ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
	if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0)
		fail(errmsg("SIOCSIFFLAGS lo"));
	close(s);
}

void setup(const std::string &root, const std::vector<std::string> &reachable)
{
	if (getpid() != 1)
		fail("not the first process of a new PID namespace");
	if (chdir(root.c_str()) < 0)
		fail(errmsg("chdir " + root));
	must_mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE);

	// Console: the slave stays open here so the master never sees a hang-up
	// between processes, and raw so the log holds exactly the bytes written.
	console_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (console_master < 0 || grantpt(console_master) < 0 || unlockpt(console_master) < 0)
		fail(errmsg("pseudo-terminal"));
	const char *slave_name = ptsname(console_master);
	if (!slave_name)
		fail(errmsg("ptsname"));
	int slave = must_open(slave_name, O_RDWR | O_NOCTTY);
	termios tio;
	if (tcgetattr(slave, &tio) == 0) {
		cfmakeraw(&tio);
		tcsetattr(slave, TCSANOW, &tio);
	}
	int slave_path = must_open(slave_name, O_PATH);
	fcntl(console_master, F_SETFL, O_NONBLOCK);

	// System log: bound by a relative name, so long root paths still fit sun_path.
	log_sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	sockaddr_un sun{};
	sun.sun_family = AF_UNIX;
	std::snprintf(sun.sun_path, sizeof sun.sun_path, "log.sock");
	if (log_sock < 0 || bind(log_sock, reinterpret_cast<sockaddr *>(&sun), sizeof sun) < 0)
		fail(errmsg("bind log.sock"));
	int rcvbuf = 1 << 20;
	setsockopt(log_sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
	int log_path = must_open(root + "/log.sock", O_PATH);

	console_file = must_open(root + "/console.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
	syslog_file = must_open(root + "/syslog.log", O_WRONLY | O_CREAT | O_APPEND, 0644);

	// The root may itself lie under /tmp: hold the sources before covering anything.
	int tmp = must_open(root + "/tmp", O_PATH | O_DIRECTORY);
	int run = must_open(root + "/run", O_PATH | O_DIRECTORY);
	int config = must_open(root + "/config", O_PATH | O_DIRECTORY);
	std::vector<held_dir> held = hold_dirs(reachable);
	std::vector<std::string> covered;
	for (const char *m : {"/tmp", "/var/run"})
		if (char *real = realpath(m, nullptr)) {
			covered.emplace_back(real);
			std::free(real);
		}

	mount_etc_config(root, config);
	mount_dev(slave_path, log_path);
	bind_fd(tmp, "/tmp");
	bind_fd(run, "/var/run"); // follows /var/run -> /run where it is a link
	bind_back(held, covered);
	must_mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
	// /sys/class/net of this namespace; a host that refuses keeps the old view.
	(void)mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
	for (int fd : {tmp, run, config, slave_path, log_path})
		close(fd);
	loopback_up();
	if (chdir("/") < 0)
		fail(errmsg("chdir /"));
}

// --- pumps ----------------------------------------------------------------------

void pump_console()
{
	char buf[65536];
	for (;;) {
		ssize_t n = read(console_master, buf, sizeof buf);
		if (n <= 0)
			return;
		write_all(console_file, buf, static_cast<size_t>(n));
	}
}

void pump_syslog()
{
	char buf[65536];
	for (;;) {
		ssize_t n = recv(log_sock, buf, sizeof buf - 1, 0);
		if (n < 0)
			return;
		size_t len = static_cast<size_t>(n);
		while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\0'))
			len--;
		buf[len++] = '\n';
		write_all(syslog_file, buf, len);
	}
}

// The pseudo-terminal hands written bytes to the master through a work queue, so
// a writer that just exited may still have bytes in flight: wait briefly for them.
void drain_logs()
{
	pump_syslog();
	pollfd p{console_master, POLLIN, 0};
	while (poll(&p, 1, 10) > 0 && (p.revents & POLLIN))
		pump_console();
}

void reap()
{
	drain_logs();
	int status;
	pid_t pid;
	while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
		if (spawned.erase(pid))
			send_msg(Head{lv::proto::exited, pid, status, 0, 0});
}

std::string host_root;
bool keep_root = false;

// The harness died without cleaning up (crash, abort, killed by a test timeout): take
// the host directory away ourselves. Detaching our mounts first turns /tmp back into
// the host's view and releases the mount points `ip netns add` left under /var/run.
void remove_root()
{
	// the host's trees first: removing the root must never reach into them
	for (auto it = bound_back.rbegin(); it != bound_back.rend(); ++it)
		umount2(it->c_str(), MNT_DETACH);
	for (const char *m : {"/tmp", "/var/run", "/etc/config", "/etc"})
		umount2(m, MNT_DETACH);
	std::error_code ec;
	std::filesystem::remove_all(host_root, ec);
}

[[noreturn]] void finish(bool harness_gone)
{
	kill(-1, SIGKILL);
	while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
	}
	drain_logs();
	if (harness_gone && !keep_root)
		remove_root();
	_exit(0);
}

// --- spawn ----------------------------------------------------------------------

[[noreturn]] void child_fail(int pipe_fd, int err)
{
	write_all(pipe_fd, reinterpret_cast<const char *>(&err), sizeof err);
	_exit(127);
}

[[noreturn]] void exec_child(const Head &h, const std::vector<std::string_view> &strs,
                             const std::vector<int> &fds, int err_pipe)
{
	sigset_t all;
	sigemptyset(&all);
	sigprocmask(SIG_SETMASK, &all, nullptr);
	for (int sig = 1; sig < NSIG; sig++)
		signal(sig, SIG_DFL);
	setsid();

	std::string netns(strs[0]), cwd(strs[1]);
	if (!netns.empty()) {
		int fd = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0 || setns(fd, CLONE_NEWNET) < 0)
			child_fail(err_pipe, errno);
		close(fd);
	}
	if (!cwd.empty() && chdir(cwd.c_str()) < 0)
		child_fail(err_pipe, errno);

	// Descriptors arrive in stdin, stdout, stderr order for the flags set.
	size_t next = 0;
	const uint32_t bits[] = {lv::proto::fd_in, lv::proto::fd_out, lv::proto::fd_err};
	int target_fd[3] = {-1, -1, -1};
	for (int i = 0; i < 3; i++)
		if (h.flags & bits[i])
			target_fd[i] = fds[next++];
	if (target_fd[0] < 0 && !(h.flags & lv::proto::keep_in))
		target_fd[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
	// Move sources out of 0..2 first so one dup2 cannot clobber another's source.
	for (int &fd : target_fd)
		if (fd >= 0 && fd <= 2)
			fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
	for (int i = 0; i < 3; i++)
		if (target_fd[i] >= 0 && dup2(target_fd[i], i) < 0)
			child_fail(err_pipe, errno);

	size_t argc = static_cast<size_t>(h.b);
	std::vector<char *> argv;
	for (size_t i = 0; i < argc; i++)
		argv.push_back(const_cast<char *>(strs[2 + i].data()));
	argv.push_back(nullptr);
	if (h.flags & lv::proto::clear_env)
		clearenv();
	for (size_t i = 2 + argc; i < strs.size(); i++)
		putenv(const_cast<char *>(strs[i].data()));
	// A program starts with its standard three only, as under the platform's
	// process manager: nothing the test runner left open (its log file, a job
	// server's pipe) reaches it, so a test sees the descriptors it opened.
	(void)close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
	execvp(argv[0], argv.data());
	child_fail(err_pipe, errno);
}

void do_spawn(const Head &h, const std::vector<std::string_view> &strs, const std::vector<int> &fds)
{
	auto reply = [](int pid, const std::string &msg) {
		send_msg(Head{lv::proto::spawned, pid, 0, 0, 0}, {msg});
	};
	size_t nfds = 0;
	for (uint32_t bit : {lv::proto::fd_in, lv::proto::fd_out, lv::proto::fd_err})
		nfds += (h.flags & bit) ? 1 : 0;
	if (h.b < 1 || strs.size() < 2 + static_cast<size_t>(h.b) || fds.size() != nfds)
		return reply(-EINVAL, "malformed spawn request");

	int err_pipe[2];
	if (pipe2(err_pipe, O_CLOEXEC) < 0)
		return reply(-errno, errmsg("pipe"));
	pid_t pid = fork();
	if (pid == 0) {
		close(err_pipe[0]);
		exec_child(h, strs, fds, err_pipe[1]);
	}
	int fork_errno = errno;
	close(err_pipe[1]);
	if (pid < 0) {
		close(err_pipe[0]);
		return reply(-fork_errno, "fork: " + std::string(std::strerror(fork_errno)));
	}
	int err = 0;
	ssize_t n;
	do
		n = read(err_pipe[0], &err, sizeof err);
	while (n < 0 && errno == EINTR);
	close(err_pipe[0]);
	if (n == static_cast<ssize_t>(sizeof err)) {
		// Never started: reap it here so no exit event names it.
		waitpid(pid, nullptr, 0);
		std::string what = strs[0].empty() ? "" : " (in " + std::string(strs[0]) + ")";
		return reply(-err, std::string(strs[2]) + what + ": " + std::strerror(err));
	}
	spawned.insert(pid);
	reply(pid, {});
}

// Returns false when the harness has gone.
bool serve_request()
{
	static std::vector<char> buf(lv::proto::max_msg);
	alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * lv::proto::max_fds)];
	iovec iov{buf.data(), buf.size()};
	msghdr msg{};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = cbuf;
	msg.msg_controllen = sizeof cbuf;
	ssize_t n = recvmsg(ctl, &msg, MSG_CMSG_CLOEXEC);
	if (n < 0 && errno == EINTR)
		return true;
	if (n <= 0)
		return false;
	std::vector<int> fds;
	for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		for (size_t i = 0; i < k; i++) {
			int fd;
			std::memcpy(&fd, CMSG_DATA(c) + i * sizeof fd, sizeof fd);
			fds.push_back(fd);
		}
	}
	Head h;
	std::vector<std::string_view> strs;
	if (!lv::proto::decode(buf.data(), static_cast<size_t>(n), h, strs))
		h.type = 0;
	switch (h.type) {
	case lv::proto::spawn:
		do_spawn(h, strs, fds);
		break;
	case lv::proto::kill: {
		// Never let a request signal the keeper or everything at once.
		int rc = -EINVAL;
		if (h.a > 1)
			rc = ::kill(h.a, h.b) < 0 ? -errno : 0;
		send_msg(Head{lv::proto::killed, rc, 0, 0, 0});
		break;
	}
	case lv::proto::shutdown:
		finish(false);
	default:
		send_msg(Head{lv::proto::failed, 0, 0, 0, 0}, {"malformed request"});
	}
	for (int fd : fds)
		close(fd);
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 4) {
		std::fprintf(stderr, "usage: lv-sandbox-keeper <control fd> <host root> "
		                     "<keep|remove> [reachable dir]...\n");
		return 2;
	}
	ctl = std::atoi(argv[1]);
	fcntl(ctl, F_SETFD, FD_CLOEXEC);
	host_root = argv[2];
	keep_root = std::strcmp(argv[3], "keep") == 0;
	const std::vector<std::string> reachable(argv + 4, argv + argc);
	// Told when the harness dies even if it is killed outright; the closed control
	// socket says the same in most cases.
	prctl(PR_SET_PDEATHSIG, SIGTERM);
	setsid();
	signal(SIGPIPE, SIG_IGN);
	sigset_t mask;
	sigemptyset(&mask);
	sigaddset(&mask, SIGCHLD);
	sigaddset(&mask, SIGTERM);
	sigprocmask(SIG_BLOCK, &mask, nullptr);
	int sigfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
	if (sigfd < 0)
		fail(errmsg("signalfd"));

	setup(argv[2], reachable);
	send_msg(Head{lv::proto::ready, 0, 0, 0, 0});

	for (;;) {
		short ctl_events = static_cast<short>(POLLIN | (outq.empty() ? 0 : POLLOUT));
		pollfd p[] = {{ctl, ctl_events, 0},
		              {sigfd, POLLIN, 0},
		              {console_master, POLLIN, 0},
		              {log_sock, POLLIN, 0}};
		if (poll(p, 4, -1) < 0) {
			if (errno == EINTR)
				continue;
			fail(errmsg("poll"));
		}
		if (p[2].revents & POLLIN)
			pump_console();
		if (p[3].revents & POLLIN)
			pump_syslog();
		if (p[1].revents & POLLIN) {
			signalfd_siginfo si;
			bool term = false;
			// SIGTERM counts only from outside (sender pid not visible here).
			while (read(sigfd, &si, sizeof si) > 0)
				term = term || (si.ssi_signo == SIGTERM && si.ssi_pid == 0);
			if (term)
				finish(true);
			reap();
		}
		if (p[0].revents & POLLOUT)
			flush_out();
		if (p[0].revents & (POLLIN | POLLHUP | POLLERR))
			if (!serve_request())
				finish(true);
	}
}
