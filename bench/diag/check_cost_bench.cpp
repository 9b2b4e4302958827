/* What the diagnostic counters cost a check: one Internet check (a DNS query
 * to a resolver on the node, its answer, the result with its triggers and
 * readers) and one main-AP check (neighbour lookup, Wi-Fi rate, a burst of 2
 * echo requests to a peer namespace and their replies), in CPU time of this
 * process per check.
 *
 * The same source builds twice: check_cost_bench against the daemon as it
 * ships, check_cost_bench_nocounters against a copy built with
 * LV_DIAG_COUNTERS=0, every counter update compiled out. Compare the two:
 *
 *   cmake --build build --target check_cost_bench check_cost_bench_nocounters
 *   build/bench/diag/check_cost_bench; build/bench/diag/check_cost_bench_nocounters
 *
 * Each sets up a sandbox (the main AP as the peer namespace "fap" behind
 * br-lan, its neighbour entry learnt by one ping) and runs itself inside. */

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libubox/uloop.h>
}

#include "core/diag_counters.h"
#include "core/log.h"
#include "detect/fap_detector.h"
#include "detect/net_detector.h"
#include "probe/dns_stats.h"
#include "probe/ping_stats.h"
#include "sandbox.h"
#include "sysinfo/proc_net.h"
#include "watch/file_watch.h"

extern char **environ;

using namespace std::chrono_literals;

namespace
{

constexpr const char *k_fap_mac = "02:00:00:00:0f:01";
constexpr const char *k_fap_ip = "192.0.2.2";

double cpu_us()
{
	rusage ru{};
	getrusage(RUSAGE_SELF, &ru);
	return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
	       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

int g_results;
int g_successes;
void on_result(struct detector *, int result)
{
	g_results++;
	if (result == DT_SUCCEEDED)
		g_successes++;
}

/* Runs one check and the loop until its result came. */
bool one_check(struct detector *dt)
{
	const int before = g_results;
	(void)detector_call_detect(dt);
	for (int i = 0; i < 20000 && g_results == before; i++)
		uloop_run_timeout(100);
	return g_results > before;
}

void report(benchmark::State &state, double cpu_before)
{
	const auto n = static_cast<double>(state.iterations());
	state.counters["cpu_us_per_check"] = (cpu_us() - cpu_before) / n;
	state.counters["success_share"] = g_successes / n;
	state.counters["counters"] = k_diag_counters ? 1 : 0;
}

void BM_InternetCheck(benchmark::State &state)
{
	struct detector *dt = net_detector_alloc(on_result);
	if (!dt) {
		state.SkipWithError("no detector");
		return;
	}
	g_results = g_successes = 0;
	const double before = cpu_us();
	for (auto _ : state)
		if (!one_check(dt)) {
			state.SkipWithError("no answer");
			break;
		}
	report(state, before);
	net_dt_free(dt);
}
BENCHMARK(BM_InternetCheck)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void BM_MainApCheck(benchmark::State &state)
{
	struct detector *dt = fap_detector_alloc(on_result);
	if (!dt) {
		state.SkipWithError("no detector");
		return;
	}
	/* as a start would set it, without the start's timer trigger */
	auto *fd = reinterpret_cast<fap_detector *>(dt);
	snprintf(fd->cap_mac_buf, sizeof(fd->cap_mac_buf), "%s", k_fap_mac);
	fd->cap_mac = fd->cap_mac_buf;
	(void)util_get_netdev_speed("wifi*", NETDEV_SPEED_MAX);
	g_results = g_successes = 0;
	const double before = cpu_us();
	for (auto _ : state)
		if (!one_check(dt)) {
			state.SkipWithError("no result");
			break;
		}
	report(state, before);
	fap_dt_free(dt);
}
BENCHMARK(BM_MainApCheck)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

/* The counter updates of one Internet check and one main-AP check on their
 * own, as the probes and detectors make them: the upper bound of what the
 * counters add to a check (nothing in the build without them). */
void BM_CounterUpdatesOfTwoChecks(benchmark::State &state)
{
	dt_stats s;
	dt_stats_init(&s);
	const uint32_t server = 0x0100007f;
	for (auto _ : state) {
		dt_stats_check(&s);
		dns_stats_sent(server);
		dns_stats_outcome(server, DNS_OUTCOME_PUBLIC);
		dns_stats_public(server, "www.example.org", "93.184.216.34");
		dt_stats_result(&s, DT_SUCCEEDED, DIAG_NONE);
		dt_stats_check(&s);
		ping_stats_sent(2);
		ping_stats_reply(0.1);
		ping_stats_reply(0.1);
		dt_stats_result(&s, DT_SUCCEEDED, DIAG_NONE);
		benchmark::ClobberMemory();
	}
	state.counters["counters"] = k_diag_counters ? 1 : 0;
}
BENCHMARK(BM_CounterUpdatesOfTwoChecks)->Unit(benchmark::kNanosecond);

/* Inside the sandbox: the node's resolver on 127.0.0.53, the files. */
int run_inside(int argc, char **argv)
{
	std::ofstream("/tmp/resolv.conf.auto") << "nameserver 127.0.0.53\n";
	std::ofstream("/etc/config/network")
	        << "config interface 'wan'\n\toption wan_type 'dhcp'\n";
	char *dns_argv[] = {const_cast<char *>(LV_DNS_ANSWERER), const_cast<char *>("127.0.0.53"),
	                    const_cast<char *>("/tmp/dns_answer"), nullptr};
	posix_spawn_file_actions_t quiet;
	posix_spawn_file_actions_init(&quiet);
	posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
	pid_t dns = -1;
	const bool spawned =
	        posix_spawn(&dns, LV_DNS_ANSWERER, &quiet, nullptr, dns_argv, environ) == 0;
	posix_spawn_file_actions_destroy(&quiet);
	if (!spawned) {
		fprintf(stderr, "cannot start the resolver\n");
		return 1;
	}
	usleep(200000); /* it listens within milliseconds */
	lv_log_set_level(LV_LOG_ERR);
	uloop_init();
	file_watch_init();
	int n = argc;
	benchmark::Initialize(&n, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	file_watch_destroy();
	uloop_done();
	kill(dns, SIGTERM);
	waitpid(dns, nullptr, 0);
	return 0;
}

bool set_up(lv::Sandbox &sb)
{
	return sb.ok() && sb.add_peer("fap") && sb.bridge("br-lan") &&
	       sb.veth("lan0", "veth1", "fap") && sb.attach("lan0", "br-lan") &&
	       sb.link_up("lan0") && sb.address("br-lan", "192.0.2.1/24") &&
	       sb.set_mac("veth1", k_fap_mac, "fap") &&
	       sb.address("veth1", std::string(k_fap_ip) + "/24", "fap") &&
	       sb.veth("wifi0", "wifi0p", "fap") && sb.link_up("wifi0") &&
	       sb.link_up("wifi0p", "fap") &&
	       sb.run({"ping", "-c", "1", "-W", "2", k_fap_ip}, 5s).ok();
}

} // namespace

int main(int argc, char **argv)
{
	if (argc > 1 && strcmp(argv[1], "--inside") == 0) {
		argv[1] = argv[0];
		return run_inside(argc - 1, argv + 1);
	}
	lv::Sandbox sb;
	if (!set_up(sb)) {
		fprintf(stderr, "sandbox unavailable: %s\n", sb.last_error().c_str());
		return 1;
	}
	std::vector<std::string> args{std::filesystem::read_symlink("/proc/self/exe").string(),
	                              "--inside"};
	for (int i = 1; i < argc; i++)
		args.emplace_back(argv[i]);
	const lv::RunResult r = sb.run(args, 300s);
	fputs(r.out.c_str(), stdout);
	fputs(r.err.c_str(), stderr);
	return r.ok() ? 0 : 1;
}
