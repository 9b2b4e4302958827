/* What a satellite's check of its main access point costs: one check as the
 * main-AP detector makes it (ARP lookup, Wi-Fi rate from /proc/net/dev, a
 * burst of 2 echo requests and their replies) next to a fork and exec of the
 * system's `ping -c 2` to the same peer, in CPU time (ours, the kernel's work
 * on our behalf and the child's); then the satellite daemon's CPU at rest,
 * scaled to an hour.
 *
 * The program sets up a sandbox (br-lan, the main AP in the peer namespace
 * "fap"), runs itself inside it for the two check benchmarks, then measures a
 * running satellite daemon there. Run it as root: bench/detect/fap_check_bench. */

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libubox/uloop.h>
}

#include "probe/ping_query.h"
#include "sandbox.h"
#include "sysinfo/proc_net.h"

extern char **environ;

using namespace std::chrono_literals;

namespace
{

constexpr const char *k_fap_mac = "02:00:00:00:0f:01";
constexpr const char *k_fap_ip = "192.0.2.2";

/* CPU of this process and its reaped children, in microseconds: in user
 * space only, or with the kernel's part */
double cpu_us(bool user_only = false)
{
	double us = 0;
	for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
		rusage ru{};
		getrusage(who, &ru);
		us += static_cast<double>(ru.ru_utime.tv_sec) * 1e6 +
		      static_cast<double>(ru.ru_utime.tv_usec);
		if (!user_only)
			us += static_cast<double>(ru.ru_stime.tv_sec) * 1e6 +
			      static_cast<double>(ru.ru_stime.tv_usec);
	}
	return us;
}

bool g_done;
void done(QUERY *)
{
	g_done = true;
}

/* inside the sandbox: one check the way detect_fap makes it (with_readers),
 * or its echo burst alone */
void check(benchmark::State &state, bool with_readers)
{
	uloop_init();
	PING_QUERY *q = ping_query_alloc(done, done);
	(void)util_get_netdev_speed("wifi*", NETDEV_SPEED_MAX);
	uint32_t target = util_rarp(k_fap_mac);
	int received = 0;
	const double before = cpu_us(), before_user = cpu_us(true);
	for (auto _ : state) {
		if (with_readers) {
			target = util_rarp(k_fap_mac);
			benchmark::DoNotOptimize(util_get_netdev_speed("wifi*", NETDEV_SPEED_MAX));
		}
		g_done = false;
		if (target == 0 || q->head.send(&q->head, &target) != 2) {
			state.SkipWithError("the main AP cannot be pinged");
			break;
		}
		while (!g_done)
			uloop_run_timeout(100);
		received += q->received;
	}
	const auto n = static_cast<double>(state.iterations());
	state.counters["cpu_us_per_check"] = (cpu_us() - before) / n;
	state.counters["user_us_per_check"] = (cpu_us(true) - before_user) / n;
	state.counters["replies_per_check"] = received / n;
	ping_query_destroy(&q->head);
	uloop_done();
}

void BM_SatelliteCheck(benchmark::State &state)
{
	check(state, true);
}
BENCHMARK(BM_SatelliteCheck)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

/* inside the sandbox: the parts of a check on their own */
void BM_ArpLookup(benchmark::State &state)
{
	for (auto _ : state)
		benchmark::DoNotOptimize(util_rarp(k_fap_mac));
}
BENCHMARK(BM_ArpLookup)->Unit(benchmark::kMicrosecond);

void BM_WifiRate(benchmark::State &state)
{
	for (auto _ : state)
		benchmark::DoNotOptimize(util_get_netdev_speed("wifi*", NETDEV_SPEED_MAX));
}
BENCHMARK(BM_WifiRate)->Unit(benchmark::kMicrosecond);

void BM_PingBurst(benchmark::State &state)
{
	check(state, false);
}
BENCHMARK(BM_PingBurst)->Unit(benchmark::kMicrosecond);

/* inside the sandbox: the same question asked of the system's ping */
void BM_ForkExecPing(benchmark::State &state)
{
	const char *argv[] = {"ping", "-c", "2",  "-i",     "0.2",  "-W",
	                      "1",    "-q", "-n", k_fap_ip, nullptr};
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
	const double before = cpu_us();
	for (auto _ : state) {
		pid_t pid;
		int status = 0;
		if (posix_spawnp(&pid, "ping", &fa, nullptr, const_cast<char **>(argv), environ) !=
		            0 ||
		    waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
		    WEXITSTATUS(status) != 0) {
			state.SkipWithError("ping failed");
			break;
		}
	}
	state.counters["cpu_us_per_check"] =
	        benchmark::Counter((cpu_us() - before) / static_cast<double>(state.iterations()));
	posix_spawn_file_actions_destroy(&fa);
}
BENCHMARK(BM_ForkExecPing)->Unit(benchmark::kMillisecond)->Iterations(20);

/* The main AP's neighbour entry is pinned here: the figures are of checks
 * that find it, without an ARP exchange in some of them. */
bool set_up(lv::Sandbox &sb)
{
	return sb.ok() && sb.add_peer("fap") && sb.bridge("br-lan") &&
	       sb.veth("lan0", "veth1", "fap") && sb.attach("lan0", "br-lan") &&
	       sb.link_up("lan0") && sb.address("br-lan", "192.0.2.1/24") &&
	       sb.set_mac("veth1", k_fap_mac, "fap") &&
	       sb.address("veth1", "192.0.2.2/24", "fap") &&
	       sb.arp("br-lan", k_fap_ip, k_fap_mac) && sb.veth("wifi0", "wifi0p", "fap") &&
	       sb.link_up("wifi0") && sb.link_up("wifi0p", "fap");
}

/* outside: a bound satellite in Router mode, its CPU over a quiet minute */
void BM_SatelliteDaemonIdle60s(benchmark::State &state)
{
	lv::Sandbox sb;
	if (!set_up(sb)) {
		state.SkipWithError("sandbox not available");
		return;
	}
	auto put = [&](const char *name, const std::string &text) {
		std::ofstream(sb.tmp_path(name)) << text;
	};
	put("group-info", R"({"role":"RE"})");
	put("is_binded", "1\n");
	put("sys_mode", "Router\n");
	put("work_mode",
	    std::string(R"({"work_mode":"RE","net_type":"RE","link2ap":1,"cap_mac":")") +
	            k_fap_mac + R"("})");
	pid_t daemon = -1;
	if (sb.spawn({lv::bin("ubusd"), "-s", "/var/run/ubus.sock"}) < 0 ||
	    !sb.wait_path(sb.run_path("ubus.sock"), 5s) ||
	    (daemon = sb.spawn({lv::bin("linkvane")})) < 0 ||
	    !sb.run(lv::ubus_cli({"-t", "5", "wait_for", "lv"}), 10s).ok()) {
		state.SkipWithError("daemon not available");
		return;
	}
	const std::string sched = "/proc/" + std::to_string(daemon) + "/schedstat";
	auto cpu_ns = [&] { return std::stoll(sb.run({"cat", sched}, 5s).out); };
	std::this_thread::sleep_for(3s); /* past the start */
	for (auto _ : state) {
		const long long t0 = cpu_ns();
		std::this_thread::sleep_for(60s);
		const long long t1 = cpu_ns();
		state.counters["cpu_ms_per_hour"] = static_cast<double>(t1 - t0) / 1e6 * 60;
		state.counters["cpu_share_pct"] = static_cast<double>(t1 - t0) / 60e9 * 100;
	}
	const auto got = sb.run(lv::ubus_cli({"-S", "call", "lv", "get"}), 5s).out;
	if (got.find("\"status\":1") == std::string::npos)
		state.SkipWithError(("the main AP was not reachable: " + got).c_str());
}
BENCHMARK(BM_SatelliteDaemonIdle60s)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
	const bool inside = argc > 1 && strcmp(argv[1], "--inside") == 0;
	std::vector<char *> args(argv, argv + argc);
	std::string filter = inside ? "--benchmark_filter=BM_SatelliteCheck|BM_ArpLookup|BM_"
	                              "WifiRate|BM_PingBurst|BM_ForkExecPing"
	                            : "--benchmark_filter=BM_SatelliteDaemonIdle60s";
	if (inside)
		args.erase(args.begin() + 1);
	args.insert(args.begin() + 1, filter.data());
	if (!inside) {
		lv::Sandbox sb;
		if (!set_up(sb)) {
			fprintf(stderr, "sandbox not available: %s\n", sb.error().c_str());
			return 1;
		}
		char self[4096] = {};
		if (readlink("/proc/self/exe", self, sizeof(self) - 1) < 0)
			return 1;
		const lv::RunResult r = sb.run({self, "--inside"}, 120s);
		fputs(r.out.c_str(), stdout);
		fputs(r.err.c_str(), stderr);
	}
	int n = static_cast<int>(args.size());
	benchmark::Initialize(&n, args.data());
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
