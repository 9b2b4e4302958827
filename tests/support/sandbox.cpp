#include "sandbox.h"
#include "sandbox_proto.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace lv
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace
{

int remaining_ms(Clock::time_point deadline)
{
	auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
	return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::string join(const std::vector<std::string> &argv)
{
	std::string s;
	for (const auto &a : argv)
		s += (s.empty() ? "" : " ") + a;
	return s;
}

std::optional<std::string> read_text(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	if (!in)
		return std::nullopt;
	std::ostringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

bool env_flag(const char *name)
{
	const char *v = std::getenv(name);
	return v && *v && std::strcmp(v, "0") != 0;
}

// Fork-like clone into new namespaces. The child only makes raw system calls up to
// execve, so it is safe even when the test has other threads. The pidfd stays valid
// even if someone else (an event loop's SIGCHLD handler) reaps the keeper.
// The same by unshare in a forked child, for an emulator (qemu-user runs a
// cross build's tests) that refuses clone's namespace flags. That child stays
// outside the new PID namespace, so it forks the namespace's first process and
// stands in for it: it ends as that one ends, and that one dies with it.
long fork_unshared(unsigned long flags, int &pidfd)
{
	pid_t pid = fork();
	if (pid > 0)
		pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
	if (pid != 0)
		return pid;
	if (unshare(static_cast<int>(flags)) != 0)
		_exit(126);
	pid_t inner = fork();
	if (inner < 0)
		_exit(126);
	if (inner == 0) {
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		return 0;
	}
	if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
		for (int fd = 3; fd < 1024; fd++)
			close(fd);
	int status = 0;
	while (waitpid(inner, &status, 0) < 0 && errno == EINTR) {
	}
	if (WIFSIGNALED(status)) {
		signal(WTERMSIG(status), SIG_DFL);
		raise(WTERMSIG(status));
	}
	_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
}

pid_t clone_into(unsigned long flags, int &pidfd)
{
	clone_args args{};
	args.flags = flags | CLONE_PIDFD;
	args.pidfd = reinterpret_cast<uintptr_t>(&pidfd);
	args.exit_signal = SIGCHLD;
	long pid = syscall(SYS_clone3, &args, sizeof args);
	if (pid < 0 && errno == ENOSYS) {
		pid = syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
		if (pid > 0)
			pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
		else if (pid < 0 && errno == EINVAL)
			pid = fork_unshared(flags, pidfd);
	}
	if (pid > 0 && pidfd >= 0)
		fcntl(pidfd, F_SETFD, FD_CLOEXEC);
	return static_cast<pid_t>(pid);
}

bool wait_gone(int pidfd, int timeout_ms)
{
	pollfd p{pidfd, POLLIN, 0};
	int rc;
	do
		rc = poll(&p, 1, timeout_ms);
	while (rc < 0 && errno == EINTR);
	return rc > 0;
}

bool write_proc(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	size_t n = std::strlen(text);
	bool ok = write(fd, text, n) == static_cast<ssize_t>(n);
	close(fd);
	return ok;
}

// Removal also copes with directories left unreadable (overlay work dirs).
void remove_tree(const fs::path &p)
{
	std::error_code ec;
	fs::remove_all(p, ec);
	if (!ec)
		return;
	for (auto it = fs::recursive_directory_iterator(
	             p, fs::directory_options::skip_permission_denied, ec);
	     !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
		if (it->is_directory(ec) && !it->is_symlink(ec))
			fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
			                ec);
	ec.clear();
	if (::chmod(p.c_str(), 0700) == 0)
		fs::remove_all(p, ec);
	if (ec)
		std::fprintf(stderr, "sandbox: cannot remove %s: %s\n", p.c_str(),
		             ec.message().c_str());
}

std::string keeper_path()
{
	if (const char *p = std::getenv("LV_SANDBOX_KEEPER"))
		return p;
	return LV_SANDBOX_KEEPER_PATH;
}

// The bus tools the build was configured with (empty: none); with the platform's
// own libraries these are the platform's ubusd and ubus.
struct tool {
	const char *name;
	const char *path;
};
constexpr tool k_tools[] = {{"ubusd", LV_TOOL_UBUSD}, {"ubus", LV_TOOL_UBUS}};

// What must stay reachable inside at its own path: the build tree (the one bin()
// looks in too), the source tree (test data, scripts), the keeper's directory and
// those of the configured tools (an SDK's staging directory may be under /tmp).
std::vector<std::string> reachable_dirs(const std::string &keeper)
{
	std::vector<std::string> dirs = {LV_BINARY_DIR, LV_SOURCE_DIR,
	                                 fs::path(keeper).parent_path().string()};
	if (const char *env = std::getenv("LV_BINARY_DIR"); env && *env)
		dirs.emplace_back(env);
	for (const auto &t : k_tools)
		if (*t.path)
			dirs.push_back(fs::path(t.path).parent_path().string());
	return dirs;
}

} // namespace

std::vector<std::string> ubus_cli(std::vector<std::string> args, const std::string &socket)
{
	args.insert(args.begin(), {bin("ubus"), "-s", socket});
	return args;
}

std::string bin(std::string_view name)
{
	const char *env = std::getenv("LV_BINARY_DIR");
	fs::path top = env && *env ? env : LV_BINARY_DIR;
	std::string n(name);
	for (const auto &t : k_tools)
		if (n == t.name && *t.path && !(env && *env))
			return t.path;
	const fs::path candidates[] = {top / n,
	                               top / "platform/ubus" / n,
	                               top / "platform/uci" / n,
	                               top / "platform/ubox" / n,
	                               top / "platform" / n,
	                               top / "tools" / n / n,
	                               top / "tools" / n,
	                               top / "tests/support" / n,
	                               top / "tests/component/support" / n};
	for (const auto &c : candidates) {
		struct stat st;
		if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
		    access(c.c_str(), X_OK) == 0)
			return c.string();
	}
	return n;
}

std::ostream &operator<<(std::ostream &os, const Status &s)
{
	return os << (s.ok ? "ok" : s.message);
}

bool RunResult::ok() const
{
	return exit_code() == 0;
}

int RunResult::exit_code() const
{
	return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::ostream &operator<<(std::ostream &os, const RunResult &r)
{
	if (r.timed_out)
		os << "timed out";
	else if (r.status < 0)
		os << "did not start";
	else if (WIFEXITED(r.status))
		os << "exit " << WEXITSTATUS(r.status);
	else if (WIFSIGNALED(r.status))
		os << "signal " << WTERMSIG(r.status);
	if (!r.out.empty())
		os << "\nstdout: " << r.out;
	if (!r.err.empty())
		os << "\nstderr: " << r.err;
	return os;
}

// --- life cycle -----------------------------------------------------------------

Sandbox::Sandbox() : Sandbox(SandboxOptions{}) {}

Sandbox::Sandbox(const SandboxOptions &opt)
{
	keep_ = opt.keep || env_flag("LV_SANDBOX_KEEP");
	if (!start(opt))
		shutdown();
}

Sandbox::~Sandbox()
{
	shutdown();
	if (root_.empty())
		return;
	if (keep_)
		std::fprintf(stderr, "sandbox: kept %s\n", root_.c_str());
	else
		remove_tree(root_);
}

void Sandbox::fail(std::string msg)
{
	if (error_.empty())
		error_ = std::move(msg);
}

bool Sandbox::start(const SandboxOptions &opt)
{
	const char *base = std::getenv("LV_SANDBOX_DIR");
	if (!base || !*base)
		base = std::getenv("TMPDIR");
	if (!base || !*base)
		base = "/tmp";
	std::string tmpl = std::string(base) + "/lv-sandbox-" +
	                   (opt.name.empty() ? "" : opt.name + "-") + "XXXXXX";
	if (!mkdtemp(tmpl.data())) {
		fail("mkdtemp " + tmpl + ": " + std::strerror(errno));
		return false;
	}
	root_ = tmpl;
	for (const char *d : {"tmp", "run", "config"}) {
		if (::mkdir((root_ / d).c_str(), 0755) < 0) {
			fail("mkdir " + (root_ / d).string() + ": " + std::strerror(errno));
			return false;
		}
	}

	int sv[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0) {
		fail(std::string("socketpair: ") + std::strerror(errno));
		return false;
	}
	ctl_ = sv[0];

	// Everything the child needs is prepared here: after the clone it may only make
	// system calls.
	bool userns = geteuid() != 0;
	std::string keeper = keeper_path(), fdarg = std::to_string(sv[1]), rootarg = root_.string();
	std::string uid_map = "0 " + std::to_string(geteuid()) + " 1\n";
	std::string gid_map = "0 " + std::to_string(getegid()) + " 1\n";
	std::string keeparg = keep_ ? "keep" : "remove";
	std::vector<std::string> reach = reachable_dirs(keeper);
	std::vector<char *> argv = {keeper.data(), fdarg.data(), rootarg.data(), keeparg.data()};
	for (auto &d : reach)
		argv.push_back(d.data());
	argv.push_back(nullptr);
	unsigned long flags =
	        CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID | (userns ? CLONE_NEWUSER : 0);

	pid_t pid = clone_into(flags, pidfd_);
	if (pid == 0) {
		if (userns && (!write_proc("/proc/self/setgroups", "deny") ||
		               !write_proc("/proc/self/uid_map", uid_map.c_str()) ||
		               !write_proc("/proc/self/gid_map", gid_map.c_str())))
			_exit(126);
		fcntl(sv[1], F_SETFD, 0);
		execve(argv[0], argv.data(), environ);
		_exit(127);
	}
	int clone_errno = errno;
	close(sv[1]);
	if (pid < 0) {
		// The host forbids these namespaces (no privilege, seccomp, limits).
		unavailable_ = true;
		fail(std::string("cannot create namespaces") + (userns ? " (user namespace)" : "") +
		     ": " + std::strerror(clone_errno));
		return false;
	}
	keeper_ = pid;

	std::vector<char> buf;
	auto deadline = Clock::now() + 10s;
	while (receive(buf, remaining_ms(deadline))) {
		proto::Head h;
		std::vector<std::string_view> strs;
		if (!proto::decode(buf.data(), buf.size(), h, strs))
			continue;
		if (h.type == proto::ready)
			return true;
		if (h.type == proto::failed) {
			// Unprivileged, a refused mount is the host's limit, not our fault.
			unavailable_ = userns;
			fail("keeper: " + std::string(strs.empty() ? "" : strs[0]));
			return false;
		}
	}
	int status = 0;
	if (wait_gone(pidfd_, 100) && waitpid(keeper_, &status, 0) == keeper_) {
		keeper_ = -1;
		if (userns && WIFEXITED(status) && WEXITSTATUS(status) == 126) {
			unavailable_ = true;
			fail("cannot map the user namespace");
		} else if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
			fail("cannot execute " + keeper);
		} else {
			fail("keeper died during set-up");
		}
	} else {
		fail("keeper did not report ready");
	}
	return false;
}

void Sandbox::shutdown()
{
	if (keeper_ > 0) {
		proto::Head h{proto::shutdown, 0, 0, 0, 0};
		auto buf = proto::encode(h);
		send(buf.data(), buf.size(), nullptr, 0);
		// The keeper kills everything, reaps and exits; SIGKILL if it dawdles (its
		// death takes the whole PID namespace with it).
		if (pidfd_ >= 0 && !wait_gone(pidfd_, 3000)) {
			syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
			wait_gone(pidfd_, 5000);
		} else if (pidfd_ < 0) {
			::kill(keeper_, SIGKILL);
		}
		// Fails harmlessly when another handler has reaped it already.
		while (waitpid(keeper_, nullptr, 0) < 0 && errno == EINTR) {
		}
		keeper_ = -1;
	}
	for (int *fd : {&ctl_, &pidfd_}) {
		if (*fd >= 0)
			close(*fd);
		*fd = -1;
	}
	live_.clear();
}

// --- control channel ------------------------------------------------------------

bool Sandbox::send(const void *buf, size_t len, const int *fds, int nfds)
{
	if (ctl_ < 0)
		return false;
	iovec iov{const_cast<void *>(buf), len};
	msghdr msg{};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * proto::max_fds)];
	if (nfds > 0) {
		size_t n = sizeof(int) * static_cast<size_t>(nfds);
		msg.msg_control = cbuf;
		msg.msg_controllen = CMSG_SPACE(n);
		cmsghdr *c = CMSG_FIRSTHDR(&msg);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(n);
		std::memcpy(CMSG_DATA(c), fds, n);
	}
	ssize_t rc;
	do
		rc = sendmsg(ctl_, &msg, MSG_NOSIGNAL);
	while (rc < 0 && errno == EINTR);
	return rc == static_cast<ssize_t>(len);
}

bool Sandbox::receive(std::vector<char> &buf, int timeout_ms)
{
	if (ctl_ < 0)
		return false;
	pollfd p{ctl_, POLLIN, 0};
	int rc;
	do
		rc = poll(&p, 1, timeout_ms);
	while (rc < 0 && errno == EINTR);
	if (rc <= 0)
		return false;
	buf.resize(proto::max_msg);
	ssize_t n;
	do
		n = recv(ctl_, buf.data(), buf.size(), 0);
	while (n < 0 && errno == EINTR);
	if (n <= 0) {
		// The keeper is gone: so is everything in the sandbox.
		close(ctl_);
		ctl_ = -1;
		fail("keeper exited");
		for (pid_t pid : live_)
			exited_.emplace_back(pid, -1);
		live_.clear();
		return false;
	}
	buf.resize(static_cast<size_t>(n));
	proto::Head h;
	std::vector<std::string_view> strs;
	if (proto::decode(buf.data(), buf.size(), h, strs) && h.type == proto::exited) {
		auto it = std::find(live_.begin(), live_.end(), h.a);
		if (it != live_.end()) {
			live_.erase(it);
			exited_.emplace_back(h.a, h.b);
		}
	}
	return true;
}

bool Sandbox::await(uint32_t type, std::vector<char> &buf, int timeout_ms)
{
	auto deadline = Clock::now() + milliseconds(timeout_ms);
	while (receive(buf, remaining_ms(deadline))) {
		proto::Head h;
		if (buf.size() >= sizeof h) {
			std::memcpy(&h, buf.data(), sizeof h);
			if (h.type == type)
				return true;
		}
	}
	return false;
}

// --- processes ------------------------------------------------------------------

pid_t Sandbox::spawn(const std::vector<std::string> &argv, const SpawnOptions &opt)
{
	last_error_.clear();
	auto open_out = [&](const std::string &path) {
		int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (fd < 0)
			last_error_ = "open " + path + ": " + std::strerror(errno);
		return fd;
	};
	int out = -1, err = -1;
	if (!opt.stdout_file.empty() && (out = open_out(opt.stdout_file)) < 0)
		return -1;
	if (!opt.stderr_file.empty()) {
		err = opt.stderr_file == opt.stdout_file ? out : open_out(opt.stderr_file);
		if (err < 0) {
			if (out >= 0)
				close(out);
			return -1;
		}
	}
	pid_t pid = spawn_fds(argv, opt, out, err);
	if (out >= 0)
		close(out);
	if (err >= 0 && err != out)
		close(err);
	return pid;
}

pid_t Sandbox::spawn_fds(const std::vector<std::string> &argv, const SpawnOptions &opt, int out,
                         int err)
{
	if (!ok()) {
		last_error_ = "sandbox not running: " + error_;
		return -1;
	}
	if (argv.empty() || argv[0].empty()) {
		last_error_ = "empty command";
		return -1;
	}
	std::vector<std::string> strs{opt.netns, opt.cwd};
	strs.insert(strs.end(), argv.begin(), argv.end());
	strs.insert(strs.end(), opt.env.begin(), opt.env.end());
	uint32_t flags =
	        (opt.clear_env ? proto::clear_env : 0) | (opt.inherit_stdin ? proto::keep_in : 0);
	int fds[2];
	int nfds = 0;
	if (out >= 0) {
		flags |= proto::fd_out;
		fds[nfds++] = out;
	}
	if (err >= 0) {
		flags |= proto::fd_err;
		fds[nfds++] = err;
	}
	proto::Head h{proto::spawn, 0, static_cast<int32_t>(argv.size()), flags, 0};
	auto msg = proto::encode(h, strs);
	if (msg.size() > proto::max_msg) {
		last_error_ = "command line too long";
		return -1;
	}
	if (!send(msg.data(), msg.size(), fds, nfds)) {
		last_error_ = std::string("send to keeper: ") + std::strerror(errno);
		return -1;
	}
	std::vector<char> buf;
	std::vector<std::string_view> rs;
	if (!await(proto::spawned, buf, 10000) || !proto::decode(buf.data(), buf.size(), h, rs)) {
		last_error_ = "no answer from keeper: " + error_;
		return -1;
	}
	if (h.a <= 0) {
		last_error_ =
		        rs.empty() || rs[0].empty() ? std::strerror(-h.a) : std::string(rs[0]);
		return -1;
	}
	live_.push_back(h.a);
	return h.a;
}

Status Sandbox::signal(pid_t pid, int sig)
{
	proto::Head h{proto::kill, pid, sig, 0, 0};
	auto msg = proto::encode(h);
	std::vector<char> buf;
	if (!send(msg.data(), msg.size(), nullptr, 0) || !await(proto::killed, buf, 10000))
		return {false, "signal " + std::to_string(pid) + ": keeper not answering"};
	std::memcpy(&h, buf.data(), sizeof h);
	if (h.a < 0)
		return {false, "signal " + std::to_string(pid) + ": " + std::strerror(-h.a)};
	return {};
}

std::optional<int> Sandbox::wait_exit(pid_t pid, milliseconds timeout)
{
	auto deadline = Clock::now() + timeout;
	std::vector<char> buf;
	for (;;) {
		for (auto [p, status] : exited_)
			if (p == pid)
				return status < 0 ? std::nullopt : std::optional<int>(status);
		if (std::find(live_.begin(), live_.end(), pid) == live_.end())
			return std::nullopt; // not ours
		if (!receive(buf, remaining_ms(deadline)))
			return std::nullopt;
	}
}

bool Sandbox::running(pid_t pid)
{
	std::vector<char> buf;
	while (receive(buf, 0)) {
	}
	return std::find(live_.begin(), live_.end(), pid) != live_.end();
}

int Sandbox::stop(pid_t pid, milliseconds grace)
{
	if (auto st = wait_exit(pid, 0ms))
		return *st;
	if (!running(pid))
		return -1;
	(void)signal(pid, SIGTERM);
	if (auto st = wait_exit(pid, grace))
		return *st;
	(void)signal(pid, SIGKILL);
	auto st = wait_exit(pid, 5s);
	return st ? *st : -1;
}

RunResult Sandbox::run(const std::vector<std::string> &argv, milliseconds timeout,
                       const SpawnOptions &opt)
{
	RunResult r;
	int out[2], err[2];
	if (pipe2(out, O_CLOEXEC) < 0)
		return r;
	if (pipe2(err, O_CLOEXEC) < 0) {
		close(out[0]);
		close(out[1]);
		return r;
	}
	last_error_.clear();
	pid_t pid = spawn_fds(argv, opt, out[1], err[1]);
	close(out[1]);
	close(err[1]);
	auto deadline = Clock::now() + timeout;
	std::optional<Clock::time_point> exited_at;
	pollfd p[] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {ctl_, POLLIN, 0}};
	std::string *dst[] = {&r.out, &r.err};
	std::vector<char> buf;
	while (pid > 0 && (p[0].fd >= 0 || p[1].fd >= 0 || !exited_at)) {
		// A daemonised grandchild may hold the pipes open: stop shortly after exit.
		auto until = exited_at ? std::min(deadline, *exited_at + 200ms) : deadline;
		if (Clock::now() >= until)
			break;
		p[2].fd = ctl_;
		if (poll(p, 3, std::min(remaining_ms(until), 50)) < 0 && errno != EINTR)
			break;
		for (int i = 0; i < 2; i++) {
			if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP)))
				continue;
			char chunk[4096];
			ssize_t n = read(p[i].fd, chunk, sizeof chunk);
			if (n > 0) {
				dst[i]->append(chunk, static_cast<size_t>(n));
			} else if (n == 0 || errno != EINTR) {
				close(p[i].fd);
				p[i].fd = -1;
			}
		}
		if (!exited_at && (p[2].revents & POLLIN || ctl_ < 0)) {
			receive(buf, 0);
			if (std::find(live_.begin(), live_.end(), pid) == live_.end())
				exited_at = Clock::now();
		}
	}
	for (int i = 0; i < 2; i++)
		if (p[i].fd >= 0)
			close(p[i].fd);
	if (pid <= 0) {
		r.err = last_error_;
		return r;
	}
	if (auto st = wait_exit(pid, 0ms)) {
		r.status = *st;
	} else {
		r.timed_out = true;
		stop(pid, 0ms);
	}
	return r;
}

// --- network --------------------------------------------------------------------

Status Sandbox::ip_cmd(const std::vector<std::string> &args, std::string_view netns)
{
	std::vector<std::string> argv{"ip"};
	argv.insert(argv.end(), args.begin(), args.end());
	SpawnOptions o;
	o.netns = netns;
	RunResult r = run(argv, 10s, o);
	if (r.ok())
		return {};
	std::ostringstream ss;
	ss << join(argv) << (netns.empty() ? "" : " (in " + std::string(netns) + ")") << ": " << r;
	last_error_ = ss.str();
	return {false, last_error_};
}

Status Sandbox::ip(const std::vector<std::string> &args, std::string_view netns)
{
	return ip_cmd(args, netns);
}

Status Sandbox::add_peer(std::string_view name)
{
	std::string n(name);
	if (auto s = ip_cmd({"netns", "add", n}, {}); !s)
		return s;
	return ip_cmd({"link", "set", "lo", "up"}, name);
}

Status Sandbox::veth(std::string_view a, std::string_view b, std::string_view b_netns,
                     std::string_view a_netns)
{
	std::vector<std::string> args{"link", "add",  std::string(a), "type",
	                              "veth", "peer", "name",         std::string(b)};
	// Created in a's namespace; "1" names the sandbox's own (the keeper is PID 1).
	if (b_netns != a_netns) {
		args.emplace_back("netns");
		args.emplace_back(b_netns.empty() ? "1" : std::string(b_netns));
	}
	return ip_cmd(args, a_netns);
}

Status Sandbox::bridge(std::string_view name, std::string_view netns)
{
	std::string n(name);
	if (auto s = ip_cmd({"link", "add", n, "type", "bridge"}, netns); !s)
		return s;
	return link_up(name, netns);
}

Status Sandbox::attach(std::string_view ifname, std::string_view bridge, std::string_view netns)
{
	return ip_cmd({"link", "set", std::string(ifname), "master", std::string(bridge)}, netns);
}

Status Sandbox::address(std::string_view ifname, std::string_view cidr, std::string_view netns)
{
	if (auto s = ip_cmd({"addr", "add", std::string(cidr), "dev", std::string(ifname)}, netns);
	    !s)
		return s;
	return link_up(ifname, netns);
}

Status Sandbox::link_up(std::string_view ifname, std::string_view netns)
{
	return ip_cmd({"link", "set", std::string(ifname), "up"}, netns);
}

Status Sandbox::link_down(std::string_view ifname, std::string_view netns)
{
	return ip_cmd({"link", "set", std::string(ifname), "down"}, netns);
}

Status Sandbox::set_mac(std::string_view ifname, std::string_view mac, std::string_view netns)
{
	return ip_cmd({"link", "set", "dev", std::string(ifname), "address", std::string(mac)},
	              netns);
}

Status Sandbox::arp(std::string_view ifname, std::string_view addr, std::string_view mac,
                    std::string_view netns)
{
	std::vector<std::string> args{"neigh", "replace", std::string(addr), "dev",
	                              std::string(ifname)};
	if (mac.empty()) {
		args.insert(args.end(), {"nud", "incomplete"});
	} else {
		args.insert(args.end(), {"lladdr", std::string(mac), "nud", "permanent"});
	}
	return ip_cmd(args, netns);
}

Status Sandbox::route(std::string_view dest, std::string_view via, std::string_view dev,
                      std::string_view netns)
{
	std::vector<std::string> args{"route", "add", std::string(dest)};
	if (!via.empty())
		args.insert(args.end(), {"via", std::string(via)});
	if (!dev.empty())
		args.insert(args.end(), {"dev", std::string(dev)});
	return ip_cmd(args, netns);
}

// --- paths and waits ------------------------------------------------------------

fs::path Sandbox::tmp_path(std::string_view rel) const
{
	return rel.empty() ? root_ / "tmp" : root_ / "tmp" / rel;
}

fs::path Sandbox::run_path(std::string_view rel) const
{
	return rel.empty() ? root_ / "run" : root_ / "run" / rel;
}

fs::path Sandbox::config_path(std::string_view rel) const
{
	return rel.empty() ? root_ / "config" : root_ / "config" / rel;
}

fs::path Sandbox::console_path() const
{
	return root_ / "console.log";
}

fs::path Sandbox::syslog_path() const
{
	return root_ / "syslog.log";
}

std::string Sandbox::console() const
{
	return read_text(console_path()).value_or("");
}

std::string Sandbox::syslog() const
{
	return read_text(syslog_path()).value_or("");
}

size_t Sandbox::console_size() const
{
	std::error_code ec;
	auto n = fs::file_size(console_path(), ec);
	return ec ? 0 : static_cast<size_t>(n);
}

size_t Sandbox::syslog_size() const
{
	std::error_code ec;
	auto n = fs::file_size(syslog_path(), ec);
	return ec ? 0 : static_cast<size_t>(n);
}

Status Sandbox::write_file(const fs::path &path, std::string_view content, bool atomic) const
{
	std::string tmp = atomic ? path.string() + ".XXXXXX" : path.string();
	int fd = atomic ? mkostemp(tmp.data(), O_CLOEXEC)
	                : open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return {false, "create " + tmp + ": " + std::strerror(errno)};
	bool good = fchmod(fd, 0644) == 0;
	for (size_t done = 0; good && done < content.size();) {
		ssize_t n = ::write(fd, content.data() + done, content.size() - done);
		good = n > 0 || (n < 0 && errno == EINTR);
		done += n > 0 ? static_cast<size_t>(n) : 0;
	}
	int err = errno;
	good = close(fd) == 0 && good;
	if (good && atomic && ::rename(tmp.c_str(), path.c_str()) < 0) {
		err = errno;
		good = false;
	}
	if (!good) {
		if (atomic)
			::unlink(tmp.c_str());
		return {false, "write " + path.string() + ": " + std::strerror(err)};
	}
	return {};
}

namespace
{

bool contains_from(const fs::path &p, std::string_view needle, size_t from)
{
	auto text = read_text(p);
	return text && text->size() >= from &&
	       std::string_view(*text).substr(from).find(needle) != std::string_view::npos;
}

} // namespace

bool Sandbox::wait_file(const fs::path &path, std::string_view content, milliseconds timeout)
{
	return wait_until(timeout, [&] {
		auto text = read_text(path);
		return text && *text == content;
	});
}

bool Sandbox::wait_path(const fs::path &path, milliseconds timeout)
{
	return wait_until(timeout, [&] {
		std::error_code ec;
		return fs::exists(path, ec);
	});
}

bool Sandbox::wait_file_contains(const fs::path &path, std::string_view needle,
                                 milliseconds timeout)
{
	return wait_until(timeout, [&] { return contains_from(path, needle, 0); });
}

bool Sandbox::wait_console(std::string_view needle, milliseconds timeout, size_t from)
{
	return wait_until(timeout, [&] { return contains_from(console_path(), needle, from); });
}

bool Sandbox::wait_syslog(std::string_view needle, milliseconds timeout, size_t from)
{
	return wait_until(timeout, [&] { return contains_from(syslog_path(), needle, from); });
}

} // namespace lv
