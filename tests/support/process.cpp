/*
 * Runs one child process with pipes on its standard streams, reads its stdout by line and ends it
 * with a report. wait_exit() keeps the status it reaps in status_, so running(), start() and
 * stop() can ask again after the child is gone. line(), expect() and read_all() share buf_, which
 * holds bytes read beyond the last line handed out. The bus helpers start a daemon, then try its
 * socket until a connection succeeds.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstdio>
#include <thread>

#include "sandbox.h"

namespace lv
{

using std::chrono::milliseconds;

namespace
{

/* Bounds are real time even while a test runs the test clock (which makes
 * CLOCK_MONOTONIC, and with it steady_clock, stand still). */
struct Clock {
	using time_point = milliseconds;
	static time_point now()
	{
		timespec ts{};
		clock_gettime(CLOCK_BOOTTIME, &ts);
		// 12 s and 345678901 ns give 12345 ms; int64_t keeps the product from overflowing where
		// time_t has 32 bits.
		return milliseconds(int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000);
	}
};

// A passed deadline gives 0, because poll() would take a negative timeout as "wait forever".
int left_ms(Clock::time_point end)
{
	auto left = (end - Clock::now()).count();
	return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

std::ostream &operator<<(std::ostream &os, const StopReport &r)
{
	switch (r.end) {
	case StopReport::End::not_started:
		return os << "not started";
	case StopReport::End::exited:
		os << "exited " << r.code;
		break;
	case StopReport::End::signalled:
		os << "ended by signal " << r.code;
		break;
	}
	if (r.term_ignored)
		os << " (did not end on SIGTERM: killed)";
	return os << " after " << r.took.count() << " ms";
}

// Without grace, the reaping is left to the wait of up to 5 s that follows the second SIGKILL in
// stop().
Process::~Process()
{
	(void)stop(SIGKILL, 0ms);
	close_fds();
}

void Process::close_fds()
{
	for (int *fd : {&in_, &out_, &err_}) {
		if (*fd >= 0)
			close(*fd);
		*fd = -1;
	}
}

bool Process::start(const std::vector<std::string> &argv, bool pipes)
{
	int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
	// An earlier child that has ended is reaped here, before its pid_ is overwritten.
	if (argv.empty() || (pid_ > 0 && !wait_exit(0ms)))
		return false;
	close_fds();
	buf_.clear();
	// O_CLOEXEC keeps the pipe ends out of executed programs; the dup2() copies on 0, 1 and 2 do
	// not inherit the flag.
	if (pipes && (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC)))
		return false;
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	pid_ = fork();
	if (pid_ < 0)
		return false;
	if (pid_ == 0) {
		if (pipes && (dup2(pin[0], 0) < 0 || dup2(pout[1], 1) < 0 || dup2(perr[1], 2) < 0))
			_exit(127);
		execv(args[0], args.data());
		// A failed execv() shows up as exit code 127, not as false from start(). _exit() avoids
		// flushing stdio buffers copied from the test.
		_exit(127);
	}
	if (pipes) {
		// If the parent kept the write ends, reads would not see end of file when the child exits.
		close(pin[0]);
		close(pout[1]);
		close(perr[1]);
		in_ = pin[1];
		out_ = pout[0];
		err_ = perr[0];
		// Lets drain_stderr() stop at an empty pipe; stdout is polled before each read instead.
		fcntl(err_, F_SETFL, O_NONBLOCK);
	}
	status_.reset();
	report_.reset();
	return true;
}

bool Process::running()
{
	return pid_ > 0 && !wait_exit(0ms);
}

void Process::send(std::string_view line)
{
	std::string l = std::string(line) + "\n";
	if (in_ < 0 || write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
		perror("lv::Process::send");
}

void Process::close_stdin()
{
	if (in_ >= 0)
		close(in_);
	in_ = -1;
}

// Buffered lines are served before any wait: "a\nbc" yields "a" and leaves "bc" until its newline
// arrives. A blank line also returns "".
std::string Process::line(milliseconds timeout)
{
	auto end = Clock::now() + timeout;
	for (;;) {
		auto nl = buf_.find('\n');
		if (nl != std::string::npos) {
			std::string l = buf_.substr(0, nl);
			buf_.erase(0, nl + 1);
			return l;
		}
		if (out_ < 0)
			return "";
		pollfd p = {.fd = out_, .events = POLLIN, .revents = 0};
		int r = poll(&p, 1, left_ms(end));
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return "";
		char tmp[4096];
		ssize_t n = read(out_, tmp, sizeof(tmp));
		if (n <= 0)
			return "";
		buf_.append(tmp, static_cast<size_t>(n));
	}
}

std::string Process::expect(std::string_view prefix, milliseconds timeout)
{
	auto end = Clock::now() + timeout;
	while (Clock::now() < end || buf_.find('\n') != std::string::npos) {
		std::string l = line(milliseconds(left_ms(end)));
		if (l.rfind(prefix, 0) == 0)
			return l;
		// "" may be a blank line, so give up early only when no full line is buffered and the
		// child has ended.
		if (l.empty() && buf_.find('\n') == std::string::npos && !running())
			return "";
	}
	return "";
}

std::string Process::wait_ready(milliseconds timeout)
{
	return expect("ready", timeout);
}

std::string Process::read_all(milliseconds timeout)
{
	auto end = Clock::now() + timeout;
	std::string out;
	// Starts with what line() had read ahead.
	out.swap(buf_);
	while (out_ >= 0) {
		pollfd p = {.fd = out_, .events = POLLIN, .revents = 0};
		int r = poll(&p, 1, left_ms(end));
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			break;
		char tmp[4096];
		ssize_t n = read(out_, tmp, sizeof(tmp));
		if (n <= 0)
			break;
		out.append(tmp, static_cast<size_t>(n));
	}
	return out;
}

std::string Process::drain_stderr()
{
	std::string out;
	char tmp[4096];
	ssize_t n;
	while (err_ >= 0 && (n = read(err_, tmp, sizeof(tmp))) > 0)
		out.append(tmp, static_cast<size_t>(n));
	return out;
}

// Returns the raw wait status, to be decoded with WIFEXITED and the like. A timeout of 0 still
// makes one waitpid() call, which makes it a non-blocking check.
std::optional<int> Process::wait_exit(milliseconds timeout)
{
	if (status_ || pid_ <= 0)
		return status_;
	auto end = Clock::now() + timeout;
	for (;;) {
		int st = 0;
		pid_t r = waitpid(pid_, &st, WNOHANG);
		if (r == pid_) {
			status_ = st;
			return status_;
		}
		if (r < 0 && errno != EINTR)
			return std::nullopt;
		if (Clock::now() >= end)
			return std::nullopt;
		std::this_thread::sleep_for(1ms);
	}
}

StopReport Process::stop(int sig, milliseconds grace)
{
	if (report_)
		return *report_;
	StopReport r;
	if (pid_ <= 0)
		return r;
	auto t0 = Clock::now();
	std::optional<int> st = wait_exit(0ms);
	if (!st) {
		kill(pid_, sig);
		st = wait_exit(grace);
	}
	if (!st) {
		// Set for whichever signal was tried first, unless that was already SIGKILL.
		r.term_ignored = sig != SIGKILL;
		kill(pid_, SIGKILL);
		st = wait_exit(5s);
	}
	r.took = Clock::now() - t0;
	if (st && WIFEXITED(*st)) {
		r.end = StopReport::End::exited;
		r.code = WEXITSTATUS(*st);
	} else if (st && WIFSIGNALED(*st)) {
		r.end = StopReport::End::signalled;
		r.code = WTERMSIG(*st);
	}
	report_ = r;
	return r;
}

// Connecting proves that someone listens; a socket file alone may be left over from a dead daemon.
bool can_connect(const std::string &path)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
	bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) == 0;
	close(fd);
	return ok;
}

namespace
{

bool wait_accepting(const std::string &path, Clock::time_point end)
{
	for (;;) {
		if (can_connect(path))
			return true;
		// Checked after the attempt, so even a zero timeout gets one try.
		if (Clock::now() >= end)
			return false;
		std::this_thread::sleep_for(2ms);
	}
}

} // namespace

bool Bus::start(const std::string &dir, milliseconds timeout)
{
	sock_ = dir + "/ubus.sock";
	if (!proc_.start({bin("ubusd"), "-s", sock_}, false))
		return false;
	return wait_accepting(sock_, Clock::now() + timeout);
}

pid_t start_bus(Sandbox &sb, milliseconds timeout)
{
	pid_t pid = sb.spawn({bin("ubusd"), "-s", "/var/run/ubus.sock"});
	if (pid <= 0)
		return -1;
	/* the sandbox's /var/run is a host directory: the host can connect to it */
	if (!wait_accepting(sb.run_path("ubus.sock").string(), Clock::now() + timeout))
		return -1;
	return pid;
}

} // namespace lv
