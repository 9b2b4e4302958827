// Real processes for the bus tests: a bus daemon on a private socket, the peer
// client and the CLI. Everything lives in one temporary directory per test.
#pragma once

#include <libubus.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bus_test
{

inline std::string bin(const char *name)
{
	return std::string(LV_BINARY_DIR) + "/" + name;
}

inline int64_t now_ms()
{
	using namespace std::chrono;
	return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

class TempDir
{
      public:
	TempDir()
	{
		char tmpl[] = "/tmp/lv-bus-XXXXXX";
		if (mkdtemp(tmpl))
			path_ = tmpl;
	}
	~TempDir()
	{
		if (!path_.empty()) {
			std::string cmd = "rm -rf '" + path_ + "'";
			if (system(cmd.c_str()) != 0)
				perror("rm");
		}
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	const std::string &path() const
	{
		return path_;
	}

      private:
	std::string path_;
};

// Spawns argv with stdin/stdout/stderr on pipes (-1 to leave one alone).
struct Proc {
	pid_t pid = -1;
	int in = -1, out = -1, err = -1;
	std::string buf;

	bool spawn(const std::vector<std::string> &argv, bool pipes = true)
	{
		int pin[2], pout[2], perr[2];
		if (pipes &&
		    (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC)))
			return false;
		pid = fork();
		if (pid < 0)
			return false;
		if (pid == 0) {
			if (pipes) {
				dup2(pin[0], 0);
				dup2(pout[1], 1);
				dup2(perr[1], 2);
			}
			std::vector<char *> args;
			for (auto &a : argv)
				args.push_back(const_cast<char *>(a.c_str()));
			args.push_back(nullptr);
			execv(args[0], args.data());
			_exit(127);
		}
		if (pipes) {
			close(pin[0]);
			close(pout[1]);
			close(perr[1]);
			in = pin[1];
			out = pout[0];
			err = perr[0];
		}
		return true;
	}

	void send(const std::string &line) const
	{
		std::string l = line + "\n";
		if (write(in, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
			perror("write");
	}

	// Next stdout line, or "" after timeout_ms.
	std::string line(int timeout_ms = 5000)
	{
		int64_t end = now_ms() + timeout_ms;
		for (;;) {
			auto nl = buf.find('\n');
			if (nl != std::string::npos) {
				std::string l = buf.substr(0, nl);
				buf.erase(0, nl + 1);
				return l;
			}
			int left = static_cast<int>(end - now_ms());
			if (left <= 0)
				return "";
			pollfd p = {.fd = out, .events = POLLIN, .revents = 0};
			if (poll(&p, 1, left) <= 0)
				continue;
			char tmp[4096];
			ssize_t n = read(out, tmp, sizeof(tmp));
			if (n <= 0)
				return "";
			buf.append(tmp, static_cast<size_t>(n));
		}
	}

	// Skips lines until one starts with prefix.
	std::string expect(const std::string &prefix, int timeout_ms = 5000)
	{
		int64_t end = now_ms() + timeout_ms;
		for (;;) {
			int left = static_cast<int>(end - now_ms());
			if (left <= 0)
				return "";
			std::string l = line(left);
			if (l.empty() && left <= 0)
				return "";
			if (l.rfind(prefix, 0) == 0)
				return l;
		}
	}

	int wait(int timeout_ms = 10000)
	{
		int64_t end = now_ms() + timeout_ms;
		int st = 0;
		while (pid > 0) {
			pid_t r = waitpid(pid, &st, WNOHANG);
			if (r == pid) {
				pid = -1;
				return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
			}
			if (now_ms() > end) {
				kill(pid, SIGKILL);
				waitpid(pid, &st, 0);
				pid = -1;
				return -1;
			}
			usleep(2000);
		}
		return -1;
	}

	void stop(int sig = SIGKILL)
	{
		if (pid > 0) {
			kill(pid, sig);
			int st;
			waitpid(pid, &st, 0);
			pid = -1;
		}
	}

	~Proc()
	{
		stop();
		for (int fd : {in, out, err})
			if (fd >= 0)
				close(fd);
	}
};

inline bool can_connect(const std::string &path)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
	bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) == 0;
	close(fd);
	return ok;
}

// ubusd on dir/ubus.sock.
struct Daemon {
	std::string sock;
	Proc proc;

	bool start(const std::string &dir)
	{
		sock = dir + "/ubus.sock";
		if (!proc.spawn({bin("platform/ubus/ubusd"), "-s", sock}, false))
			return false;
		for (int i = 0; i < 500; i++) {
			if (can_connect(sock))
				return true;
			usleep(5000);
		}
		return false;
	}
	bool alive() const
	{
		return proc.pid > 0 && kill(proc.pid, 0) == 0;
	}

	// Clean shutdown: the exit status also carries sanitizer findings.
	int stop()
	{
		if (proc.pid <= 0)
			return 0;
		kill(proc.pid, SIGTERM);
		return proc.wait(5000);
	}
};

struct CliResult {
	int status;
	std::string out, err;
};

inline CliResult run_cli(const std::string &sock, std::vector<std::string> args,
                         int timeout_ms = 10000)
{
	std::vector<std::string> argv = {bin("platform/ubus/ubus"), "-s", sock};
	argv.insert(argv.end(), args.begin(), args.end());
	Proc p;
	CliResult r = {-1, "", ""};
	if (!p.spawn(argv))
		return r;
	close(p.in);
	p.in = -1;
	int64_t end = now_ms() + timeout_ms;
	bool out_open = true, err_open = true;
	while ((out_open || err_open) && now_ms() < end) {
		pollfd fds[2] = {{.fd = out_open ? p.out : -1, .events = POLLIN, .revents = 0},
		                 {.fd = err_open ? p.err : -1, .events = POLLIN, .revents = 0}};
		if (poll(fds, 2, 100) <= 0)
			continue;
		for (int i = 0; i < 2; i++) {
			if (!fds[i].revents)
				continue;
			char tmp[4096];
			ssize_t n = read(fds[i].fd, tmp, sizeof(tmp));
			if (n <= 0)
				(i ? err_open : out_open) = false;
			else
				(i ? r.err : r.out).append(tmp, static_cast<size_t>(n));
		}
	}
	r.status = p.wait(1000);
	return r;
}

// Runs the event loop until pred() holds or timeout_ms pass.
inline bool run_until(const std::function<bool()> &pred, int timeout_ms = 5000)
{
	int64_t end = now_ms() + timeout_ms;
	while (!pred()) {
		if (now_ms() > end)
			return false;
		uloop_run_timeout(10);
	}
	return true;
}

} // namespace bus_test
