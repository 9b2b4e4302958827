/* The running daemon: its cost at rest, the round trip of "get", and its idle
 * memory beside a minimal one-object C daemon on the same libraries
 * (bench/daemon/minimal_daemon.c): resident (the target is at most 1.2 times
 * as much), anonymous and private.
 *
 * One sandbox holds our ubusd and linkvane for all benchmarks; the benchmark
 * process talks to that bus through the sandbox's /var/run on the host. */

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <libubus.h>

#include "sandbox.h"

using namespace std::chrono_literals;

namespace
{

struct node {
	lv::Sandbox sb;
	pid_t daemon = -1;
	bool ok = false;

	node()
	{
		if (!sb.ok())
			return;
		if (sb.spawn({lv::bin("ubusd"), "-s", "/var/run/ubus.sock"}) < 0 ||
		    !sb.wait_path(sb.run_path("ubus.sock"), 5s))
			return;
		daemon = sb.spawn({lv::bin("linkvane")});
		ok = daemon > 0 && sb.run(lv::ubus_cli({"-t", "5", "wait_for", "lv"}), 10s).ok();
	}

	/* time on CPU in ns (schedstat) and VmRSS in kB, read inside the sandbox */
	bool sample(long long &cpu_ns, long &rss_kb)
	{
		return sample_of(daemon, cpu_ns, rss_kb);
	}
	bool sample_of(pid_t pid, long long &cpu_ns, long &rss_kb)
	{
		std::string proc = "/proc/" + std::to_string(pid);
		auto sched = sb.run({"cat", proc + "/schedstat"}, 5s);
		auto status = sb.run({"grep", "VmRSS", proc + "/status"}, 5s);
		if (!sched.ok() || !status.ok())
			return false;
		cpu_ns = std::stoll(sched.out);
		rss_kb = std::stol(status.out.substr(status.out.find(':') + 1));
		return true;
	}
};

node &the_node()
{
	static node n;
	return n;
}

void BM_IdleDaemon60s(benchmark::State &state)
{
	node &n = the_node();
	if (!n.ok) {
		state.SkipWithError("sandbox or daemon not available");
		return;
	}
	for (auto _ : state) {
		long long t0 = 0, t1 = 0;
		long rss0 = 0, rss1 = 0;
		if (!n.sample(t0, rss0)) {
			state.SkipWithError("cannot read the daemon's /proc entries");
			return;
		}
		std::this_thread::sleep_for(60s);
		n.sample(t1, rss1);
		state.counters["cpu_us_in_60s"] = static_cast<double>(t1 - t0) / 1000.0;
		state.counters["rss_kB"] = static_cast<double>(rss1);
	}
}
BENCHMARK(BM_IdleDaemon60s)->Iterations(1)->Unit(benchmark::kSecond);

/* A process's memory from /proc/PID/smaps_rollup, in kB: resident, anonymous
 * (heap, stack, written data: what it costs on its own) and private (pages no
 * other process maps, clean or dirty). The shared C library's pages are in
 * the resident figure only. */
struct memory {
	long rss = -1, anon = -1, priv = -1;
};

memory memory_of(lv::Sandbox &sb, pid_t pid)
{
	memory m;
	auto r = sb.run({"cat", "/proc/" + std::to_string(pid) + "/smaps_rollup"}, 5s);
	if (!r.ok())
		return m;
	auto field = [&](const char *name) {
		size_t at = r.out.find(std::string("\n") + name + ":");
		return at == std::string::npos ? -1L
		                               : std::stol(r.out.substr(at + strlen(name) + 2));
	};
	long clean = field("Private_Clean"), dirty = field("Private_Dirty");
	m.rss = field("Rss");
	m.anon = field("Anonymous");
	m.priv = clean < 0 || dirty < 0 ? -1 : clean + dirty;
	return m;
}

/* Both idle on the same bus for 5 s, then their memory side by side. */
void BM_ResidentBesideMinimalDaemon(benchmark::State &state)
{
	node &n = the_node();
	pid_t minimal = n.ok ? n.sb.spawn({LV_MINIMAL_DAEMON, "/var/run/ubus.sock"}) : -1;
	if (minimal < 0 || !n.sb.run(lv::ubus_cli({"-t", "5", "wait_for", "minimal"}), 10s).ok()) {
		state.SkipWithError("sandbox, daemon or minimal daemon not available");
		return;
	}
	for (auto _ : state) {
		std::this_thread::sleep_for(5s);
		long long cpu = 0;
		long rss = 0, rss_min = 0;
		if (!n.sample(cpu, rss) || !n.sample_of(minimal, cpu, rss_min) || rss_min <= 0) {
			state.SkipWithError("cannot read the daemons' /proc entries");
			break;
		}
		state.counters["linkvane_rss_kB"] = static_cast<double>(rss);
		state.counters["minimal_rss_kB"] = static_cast<double>(rss_min);
		state.counters["ratio"] = static_cast<double>(rss) / static_cast<double>(rss_min);
		memory lv = memory_of(n.sb, n.daemon), min = memory_of(n.sb, minimal);
		if (lv.anon < 0 || min.anon <= 0 || lv.priv < 0 || min.priv <= 0) {
			state.SkipWithError("cannot read the daemons' smaps_rollup");
			break;
		}
		state.counters["linkvane_anon_kB"] = static_cast<double>(lv.anon);
		state.counters["minimal_anon_kB"] = static_cast<double>(min.anon);
		state.counters["linkvane_private_kB"] = static_cast<double>(lv.priv);
		state.counters["minimal_private_kB"] = static_cast<double>(min.priv);
	}
	(void)n.sb.stop(minimal);
}
BENCHMARK(BM_ResidentBesideMinimalDaemon)->Iterations(1)->Unit(benchmark::kSecond);

void BM_GetRoundTrip(benchmark::State &state)
{
	node &n = the_node();
	if (!n.ok) {
		state.SkipWithError("sandbox or daemon not available");
		return;
	}
	std::string sock = n.sb.run_path("ubus.sock").string();
	struct ubus_context *ctx = ubus_connect(sock.c_str());
	uint32_t id = 0;
	if (!ctx || ubus_lookup_id(ctx, "lv", &id) != 0) {
		state.SkipWithError("cannot reach lv on the sandbox's bus");
		if (ctx)
			ubus_free(ctx);
		return;
	}
	struct blob_buf args = {};
	blob_buf_init(&args, 0);
	int replies = 0;
	for (auto _ : state) {
		int r = ubus_invoke(
		        ctx, id, "get", args.head,
		        [](struct ubus_request *req, int, struct blob_attr *) {
			        ++*static_cast<int *>(req->priv);
		        },
		        &replies, 1000);
		if (r != 0) {
			state.SkipWithError("get failed");
			break;
		}
	}
	state.counters["replies"] = replies;
	blob_buf_free(&args);
	ubus_free(ctx);
}
BENCHMARK(BM_GetRoundTrip)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
