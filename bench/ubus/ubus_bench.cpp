// Bus latency: a synchronous call between two clients through ubusd next to
// the raw cost of two unix-socket round trips between two processes, and one
// event fanned out to 10 listeners. Each set runs once with every process
// pinned to CPU 0 and once unpinned.
#include <libubus.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int kListeners = 10;

// Reply buffer of ping_cb. After the fork the server process works on its own copy, and
// blob_buf_init restarts the message for every reply, so the buffer is reused rather than rebuilt.
blob_buf g_b;

int ping_cb(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
            blob_attr *) noexcept
{
	blob_buf_init(&g_b, 0);
	blobmsg_add_u32(&g_b, "v", 1);
	ubus_send_reply(ctx, req, g_b.head);
	return 0;
}

const ubus_method bench_methods[] = {UBUS_METHOD_NOARG("ping", ping_cb)};
ubus_object_type bench_type = UBUS_OBJECT_TYPE("bench", bench_methods);

// Body of the forked server process. It leaves through _exit, so the parent's exit handlers and
// buffered output, both inherited by the fork, are not run or written a second time.
[[noreturn]] void run_server(const char *sock, int ready)
{
	// a fresh event loop, not the parent's inherited one
	uloop_done();
	ubus_context *ctx = ubus_connect(sock);
	if (!ctx)
		_exit(1);
	ubus_object obj = {};
	obj.name = "bench";
	obj.type = &bench_type;
	obj.methods = bench_methods;
	obj.n_methods = ARRAY_SIZE(bench_methods);
	if (ubus_add_object(ctx, &obj) != 0)
		_exit(1);
	ubus_add_uloop(ctx);
	// The byte goes out only after the object is registered, so the parent's later lookup of
	// "bench" can't come too early.
	if (write(ready, "r", 1) != 1)
		_exit(1);
	uloop_run();
	_exit(0);
}

// Write end of the event pipe, set in the listener processes. It is global because the callback
// receives no pointer to it.
int g_event_pipe = -1;

void event_cb(ubus_context *, ubus_event_handler *, const char *, blob_attr *) noexcept
{
	// One byte per received event: the parent counts bytes to learn how many listeners have been
	// reached.
	if (write(g_event_pipe, "e", 1) != 1)
		_exit(1);
}

[[noreturn]] void run_listener(const char *sock, int ready, int events)
{
	static ubus_event_handler ev;
	uloop_done();
	ubus_context *ctx = ubus_connect(sock);
	if (!ctx)
		_exit(1);
	// Set before the handler is registered, because event_cb writes to it.
	g_event_pipe = events;
	ev.cb = event_cb;
	if (ubus_register_event_handler(ctx, &ev, "bench.ev") != 0)
		_exit(1);
	ubus_add_uloop(ctx);
	if (write(ready, "r", 1) != 1)
		_exit(1);
	uloop_run();
	_exit(0);
}

// Peer of bm_raw: returns 16-byte messages unchanged until the stream ends, fails or delivers a
// partial message.
[[noreturn]] void run_echo(int fd)
{
	char buf[16];
	for (;;) {
		if (read(fd, buf, sizeof(buf)) != sizeof(buf))
			_exit(0);
		if (write(fd, buf, sizeof(buf)) != sizeof(buf))
			_exit(0);
	}
}

// Consumes exactly n bytes and discards them. A stream may deliver them in pieces, so it loops:
// ten event bytes can arrive as 3, then 7. End of file or an error gives false.
bool read_n(int fd, size_t n)
{
	char buf[64];
	while (n > 0) {
		ssize_t r = read(fd, buf, n < sizeof(buf) ? n : sizeof(buf));
		if (r <= 0)
			return false;
		n -= static_cast<size_t>(r);
	}
	return true;
}

// The processes and descriptors of one mode. start() launches ubusd, the server, the listeners and
// the echo process, then connects this process as the calling client; stop() takes it all down so
// that start() can run again.
struct Env {
	std::string dir, sock;
	std::vector<pid_t> pids;
	ubus_context *ctx = nullptr;
	uint32_t id = 0;
	int echo_fd = -1;
	int events = -1;

	bool start(const char *self_dir)
	{
		char tmpl[] = "/tmp/lv-bus-bench-XXXXXX";
		if (!mkdtemp(tmpl))
			return false;
		dir = tmpl;
		sock = dir + "/ubus.sock";
		std::string ubusd = std::string(self_dir) + "/../../platform/ubus/ubusd";
		pid_t d = fork();
		if (d == 0) {
			execl(ubusd.c_str(), "ubusd", "-s", sock.c_str(),
			      static_cast<char *>(nullptr));
			// Reached only if execl fails; the child must not carry on as a second copy of the
			// benchmark.
			_exit(127);
		}
		pids.push_back(d);
		// Waits up to 500 * 2 ms = 1 s for the socket file. The file appears at bind, before the
		// daemon listens, hence the further 20 ms.
		for (int i = 0; i < 500 && access(sock.c_str(), F_OK) != 0; i++)
			usleep(2000);
		usleep(20000);

		// Created after ubusd is forked, so it doesn't inherit them, and before the other forks,
		// which need them.
		int ready[2], ev[2], sp[2];
		if (pipe(ready) || pipe(ev) || socketpair(AF_UNIX, SOCK_STREAM, 0, sp))
			return false;
		events = ev[0];
		pid_t p = fork();
		if (p == 0)
			run_server(sock.c_str(), ready[1]);
		pids.push_back(p);
		for (int i = 0; i < kListeners; i++) {
			p = fork();
			if (p == 0)
				run_listener(sock.c_str(), ready[1], ev[1]);
			pids.push_back(p);
		}
		p = fork();
		if (p == 0) {
			close(sp[0]);
			run_echo(sp[1]);
		}
		pids.push_back(p);
		close(sp[1]);
		echo_fd = sp[0];
		// One byte from the server and one from each listener, 11 in total, in whatever order they
		// get ready.
		if (!read_n(ready[0], 1 + kListeners))
			return false;
		close(ready[0]);
		close(ready[1]);
		close(ev[1]);
		ctx = ubus_connect(sock.c_str());
		return ctx && ubus_lookup_id(ctx, "bench", &id) == 0;
	}

	void stop()
	{
		if (ctx)
			ubus_free(ctx);
		ctx = nullptr;
		// The children loop without an exit request, so they are killed; waitpid then reaps them,
		// leaving no zombies behind when the next mode starts.
		for (pid_t p : pids) {
			kill(p, SIGKILL);
			waitpid(p, nullptr, 0);
		}
		pids.clear();
		close(echo_fd);
		close(events);
		// The socket file goes first, because rmdir removes only an empty directory.
		unlink(sock.c_str());
		rmdir(dir.c_str());
		uloop_done();
	}
};

Env g_env;
// Mode whose processes were started last: -1 before the first, 0 unpinned, 1 pinned.
int g_env_mode = -1;
const char *g_self_dir;

void set_affinity(bool pinned);

// Benchmarks of one mode run back to back; the first of a mode swaps the
// processes (children inherit the CPU mask, so it is set before they start).
bool ensure_env(int pinned)
{
	if (g_env_mode == pinned)
		return true;
	if (g_env_mode >= 0)
		g_env.stop();
	set_affinity(pinned);
	g_env_mode = pinned;
	return g_env.start(g_self_dir);
}
// Mean nanoseconds per iteration, indexed by mode, then by 0 raw, 1 call, 2 event. Zero means not
// measured.
double g_ns[2][3];

// Stores the mean over the whole loop: 3,000,000 ns for 1,000 iterations gives 3,000. The library
// may run a benchmark repeatedly with different iteration counts; a later run overwrites the slot.
void record(benchmark::State &state, double *slot, std::chrono::steady_clock::time_point t0)
{
	double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
	                                        std::chrono::steady_clock::now() - t0)
	                                        .count());
	if (state.iterations())
		*slot = ns / static_cast<double>(state.iterations());
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void bm_raw(benchmark::State &state, double *slot, int pinned)
{
	if (!ensure_env(pinned)) {
		state.SkipWithError("environment failed");
		return;
	}
	// Fifteen characters and the NUL make 16 bytes, the message size run_echo expects.
	char buf[16] = "ping-pong-bytes";
	auto t0 = std::chrono::steady_clock::now();
	for (auto _ : state) {
		// Two round trips, because a call through the daemon also crosses four times: client to
		// ubusd, ubusd to server, and the same way back.
		for (int i = 0; i < 2; i++) {
			if (write(g_env.echo_fd, buf, sizeof(buf)) != sizeof(buf) ||
			    !read_n(g_env.echo_fd, sizeof(buf))) {
				state.SkipWithError("echo failed");
				return;
			}
		}
	}
	record(state, slot, t0);
}

void bm_call(benchmark::State &state, double *slot, int pinned)
{
	if (!ensure_env(pinned)) {
		state.SkipWithError("environment failed");
		return;
	}
	// The request is built once, ahead of the clock, so only the call itself is timed.
	blob_buf b = {};
	blob_buf_init(&b, 0);
	blobmsg_add_u32(&b, "x", 1);
	auto t0 = std::chrono::steady_clock::now();
	for (auto _ : state) {
		if (ubus_invoke(g_env.ctx, g_env.id, "ping", b.head, nullptr, nullptr, 1000) != 0) {
			state.SkipWithError("call failed");
			// Leaves the loop instead of returning, so that the buffer is still freed.
			break;
		}
	}
	record(state, slot, t0);
	blob_buf_free(&b);
}

void bm_event(benchmark::State &state, double *slot, int pinned)
{
	if (!ensure_env(pinned)) {
		state.SkipWithError("environment failed");
		return;
	}
	blob_buf b = {};
	blob_buf_init(&b, 0);
	blobmsg_add_u32(&b, "x", 1);
	auto t0 = std::chrono::steady_clock::now();
	// An iteration ends when ten bytes have come back, so it measures the time until the slowest
	// listener has the event.
	for (auto _ : state) {
		if (ubus_send_event(g_env.ctx, "bench.ev", b.head) != 0 ||
		    !read_n(g_env.events, kListeners)) {
			state.SkipWithError("event failed");
			break;
		}
	}
	record(state, slot, t0);
	blob_buf_free(&b);
}

void set_affinity(bool pinned)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (pinned) {
		CPU_SET(0, &set);
	} else {
		for (int i = 0; i < CPU_SETSIZE; i++)
			CPU_SET(i, &set);
	}
	// Pid 0 means the calling thread; processes forked later inherit the mask.
	sched_setaffinity(0, sizeof(set), &set);
}

} // namespace

int main(int argc, char **argv)
{
	// A write to a dead echo process then fails with an error that bm_raw reports, instead of
	// killing the benchmark.
	signal(SIGPIPE, SIG_IGN);
	benchmark::Initialize(&argc, argv);
	std::string self = argv[0];
	std::string self_dir = self.substr(0, self.rfind('/'));
	g_self_dir = self_dir.c_str();
	const char *mode_names[2] = {"unpinned", "pinned_cpu0"};
	// Registers the three benchmarks of a mode together, so the processes are swapped only once.
	// Real time is used because much of the work happens in other processes, whose CPU time isn't
	// counted here.
	for (int pinned = 0; pinned < 2; pinned++) {
		std::string m = mode_names[pinned];
		double *slots = g_ns[pinned];
		benchmark::RegisterBenchmark(("raw_unix_2_round_trips/" + m).c_str(), bm_raw,
		                             &slots[0], pinned)
		        ->UseRealTime();
		benchmark::RegisterBenchmark(("ubus_sync_call/" + m).c_str(), bm_call, &slots[1],
		                             pinned)
		        ->UseRealTime();
		benchmark::RegisterBenchmark(("ubus_event_to_10_listeners/" + m).c_str(), bm_event,
		                             &slots[2], pinned)
		        ->UseRealTime();
	}
	benchmark::RunSpecifiedBenchmarks();
	if (g_env_mode >= 0)
		g_env.stop();
	for (int pinned = 0; pinned < 2; pinned++) {
		// Skips a mode whose raw benchmark gave no time, for instance when filtered out, and so
		// avoids dividing by zero.
		if (g_ns[pinned][0] > 0)
			printf("%s: call %.0f ns, two raw round trips %.0f ns, ratio %.2f; event "
			       "to %d "
			       "listeners %.0f ns\n",
			       mode_names[pinned], g_ns[pinned][1], g_ns[pinned][0],
			       g_ns[pinned][1] / g_ns[pinned][0], kListeners, g_ns[pinned][2]);
	}
	benchmark::Shutdown();
	blob_buf_free(&g_b);
	return 0;
}
