/* The Internet detector's costs.
 *
 * BM_OnlineAfterUpstreamReturns: the real daemon on a main AP in a sandbox,
 *   offline behind a silent resolver; the resolver answers again at a random
 *   moment; the time until "lv.change" reports ONLINE on the bus. Expected:
 *   at most one attempt interval (3 s) plus the round trip.
 * BM_AnswerToNotification (run inside a sandbox, in this process): our part
 *   of it, from the answer being readable on the probe's socket to the
 *   "lv.change" notification sent by the Indicator.
 * BM_SlowPoll: one poll of the forwarding-statistics trigger in slow mode (a
 *   raw socket, the counter read, the history), as it runs every 10 s; with
 *   libfwdstat's file source and without any counter source. */

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <libubus.h>

#include "component/detect/wan_sandbox.h"
#include "core/bus.h"
#include "core/container_of.h"
#include "core/log.h"
#include "detect/fwd_stat_trigger.h"
#include "detect/net_detector.h"
#include "indicator/indicator.h"
#include "indicator/indicator_impl.h"
#include "watch/file_watch.h"

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace
{

std::string file_text(const std::filesystem::path &p)
{
	std::ifstream f(p);
	return std::string((std::istreambuf_iterator<char>(f)), {});
}

/* --- the real daemon, end to end ------------------------------------------ */

struct main_ap {
	lv::Sandbox sb;
	pid_t daemon = -1;
	std::filesystem::path changes;
	bool ok = false;

	main_ap()
	{
		if (!sb.ok() || !lv::wan(sb) || !lv::main_ap_files(sb))
			return;
		answer("silent");
		if (sb.spawn({LV_DNS_ANSWERER, lv::WAN_GW_IP, "/tmp/dns_answer"},
		             {.netns = "isp"}) < 0 ||
		    sb.spawn({lv::bin("ubusd"), "-s", "/var/run/ubus.sock"}) < 0 ||
		    !sb.wait_path(sb.run_path("ubus.sock"), 5s))
			return;
		(void)sb.write_file(sb.tmp_path("fwd_counters"), "1000 1000\n");
		daemon = sb.spawn(
		        {lv::bin("linkvane")},
		        {.env = {"LD_PRELOAD=" LV_FWDSTAT_NAME, "LD_LIBRARY_PATH=" LV_FWDSTAT_DIR,
		                 "LV_FWDSTAT_FILE=/tmp/fwd_counters",
		                 "ASAN_OPTIONS=verify_asan_link_order=0"}});
		if (daemon < 0 || !sb.run(lv::ubus_cli({"-t", "5", "wait_for", "lv"}), 10s).ok())
			return;
		changes = sb.root() / "changes.log";
		ok = sb.spawn(lv::ubus_cli({"subscribe", "lv"}),
		              {.stdout_file = changes.string()}) > 0;
	}
	void answer(const char *how)
	{
		(void)sb.write_file(sb.tmp_path("dns_answer"), std::string(how) + "\n");
	}
	size_t onlines()
	{
		const std::string t = file_text(changes);
		size_t n = 0;
		for (size_t p = t.find("\"status\":0"); p != std::string::npos;
		     p = t.find("\"status\":0", p + 1))
			n++;
		return n;
	}
};

void BM_OnlineAfterUpstreamReturns(benchmark::State &state)
{
	static main_ap node;
	if (!node.ok) {
		state.SkipWithError("sandbox or daemon not available");
		return;
	}
	std::mt19937 rng(7);
	std::uniform_int_distribution<int> wait_ms(0, 3000);
	double worst = 0;
	for (auto _ : state) {
		/* offline: the resolver is silent and the WAN bounces */
		node.answer("silent");
		node.sb.run(lv::ubus_cli(
		        {"send", "network.device.link", R"({"action":"down","device":"br-wan"})"}));
		node.sb.run(lv::ubus_cli(
		        {"send", "network.device.link", R"({"action":"up","device":"br-wan"})"}));
		std::this_thread::sleep_for(std::chrono::milliseconds(4000 + wait_ms(rng)));
		const size_t before = node.onlines();
		const auto t0 = steady::now();
		node.answer("93.184.216.34");
		while (node.onlines() == before && steady::now() - t0 < 15s)
			std::this_thread::sleep_for(1ms);
		const double s = std::chrono::duration<double>(steady::now() - t0).count();
		if (node.onlines() == before) {
			state.SkipWithError("never ONLINE");
			return;
		}
		worst = std::max(worst, s);
		state.SetIterationTime(s);
	}
	state.counters["worst_s"] = worst;
}
BENCHMARK(BM_OnlineAfterUpstreamReturns)
        ->Iterations(8)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

/* --- inside a sandbox: our part of the way --------------------------------- */

void BM_AnswerToNotification(benchmark::State &state)
{
	/* a bus daemon and a resolver of our own, the Indicator of a bound main AP */
	pid_t ubusd = -1, dns = -1;
	char *bus_argv[] = {const_cast<char *>(LV_UBUSD), const_cast<char *>("-s"),
	                    const_cast<char *>("/var/run/ubus.sock"), nullptr};
	char *dns_argv[] = {const_cast<char *>(LV_DNS_ANSWERER), const_cast<char *>("127.0.0.53"),
	                    const_cast<char *>("/tmp/dns_answer"), nullptr};
	std::ofstream("/tmp/resolv.conf.auto") << "nameserver 127.0.0.53\n";
	std::ofstream("/tmp/work_mode") << R"({"work_mode":"FAP","net_type":"FAP"})";
	std::ofstream("/tmp/sys_mode") << "Router\n";
	std::ofstream("/tmp/group-info") << R"({"role":"AP"})";
	std::ofstream("/etc/config/network")
	        << "config interface 'wan'\n\toption wan_type 'dhcp'\n";
	std::ofstream("/tmp/fwd_counters") << "1000 1000\n";
	setenv("LV_FWDSTAT_FILE", "/tmp/fwd_counters", 1);
	posix_spawn_file_actions_t quiet;
	posix_spawn_file_actions_init(&quiet);
	posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
	const bool spawned =
	        posix_spawn(&ubusd, LV_UBUSD, nullptr, nullptr, bus_argv, environ) == 0 &&
	        posix_spawn(&dns, LV_DNS_ANSWERER, &quiet, nullptr, dns_argv, environ) == 0;
	posix_spawn_file_actions_destroy(&quiet);
	if (!spawned) {
		state.SkipWithError("cannot start ubusd or the resolver");
		return;
	}
	lv_log_set_level(LV_LOG_ERR);
	uloop_init();
	file_watch_init();
	for (int i = 0; i < 200 && !g_ubus.ctx; i++) {
		g_ubus.ctx = ubus_connect("/var/run/ubus.sock");
		if (!g_ubus.ctx)
			usleep(10000);
	}
	struct indicator *ind = g_ubus.ctx ? indicator_alloc() : nullptr;
	if (!ind) {
		state.SkipWithError("no bus or no Indicator");
		return;
	}
	ubus_add_uloop(g_ubus.ctx);
	(void)indicator_start(ind, g_ubus.ctx, nullptr);
	auto *nd = LV_CONTAINER_OF(ind->net_detector, net_detector, head);
	const auto until_online = [&] {
		for (auto end = steady::now() + 5s; steady::now() < end;) {
			uloop_run_timeout(0);
			if (!(ind->conn & CONN_OFFLINE))
				return true;
		}
		return false;
	};
	if (!until_online()) {
		state.SkipWithError("the main AP never went ONLINE");
		return;
	}

	for (auto _ : state) {
		state.PauseTiming();
		set_connectivity(ind, ind->conn | CONN_OFFLINE);
		(void)detector_call_detect(ind->net_detector);
		pollfd p = {nd->query.ufd.fd, POLLIN, 0};
		const bool readable = poll(&p, 1, 2000) == 1;
		state.ResumeTiming();
		/* from the readable socket: parse, result, triggers, once_online,
		 * lv.online, the Indicator's state, LED, is_online, lv.change */
		if (!readable || !until_online()) {
			state.SkipWithError("no answer");
			break;
		}
	}

	indicator_free(ind);
	ubus_free(g_ubus.ctx);
	g_ubus.ctx = nullptr;
	file_watch_destroy();
	kill(dns, SIGTERM);
	kill(ubusd, SIGTERM);
	waitpid(dns, nullptr, 0);
	waitpid(ubusd, nullptr, 0);
}

/* --- one slow poll of the trigger ----------------------------------------- */

void BM_SlowPoll(benchmark::State &state)
{
	const bool with_source = state.range(0) != 0;
	char path[] = "/tmp/lv-fwd-bench-XXXXXX";
	const int fd = mkstemp(path);
	if (fd < 0) {
		state.SkipWithError("no temporary file");
		return;
	}
	(void)write(fd, "1000 1000\n", 10);
	close(fd);
	if (with_source)
		setenv("LV_FWDSTAT_FILE", path, 1);
	else
		unsetenv("LV_FWDSTAT_FILE");
	const int level = g_log_level;
	lv_log_set_level(0); /* without a source every poll logs an ERR: not measured here */
	uloop_init();
	struct trigger *t =
	        fwd_stat_trigger_alloc(FWD_STAT_SAMPLE_IDLE, FWD_STAT_SAMPLE_IDLE | TRIG_FAST);
	t->go_slow(t);
	(void)fwd_stat_trigger_start(t, [](struct trigger *) { return 0; });
	auto *fst = LV_CONTAINER_OF(t, fwd_stat_trigger, head);
	for (auto _ : state)
		fst->poll_timer.cb(&fst->poll_timer);
	fwd_stat_trigger_free(t);
	uloop_done();
	lv_log_set_level(level);
	unlink(path);
}
BENCHMARK(BM_SlowPoll)->ArgName("counter_source")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
	std::vector<char *> args(argv, argv + argc);
	const bool inside = args.size() > 1 && strcmp(args[1], "--inside") == 0;
	if (inside) {
		/* the in-process measurement only, in the sandbox the outer run made */
		static char filter[] = "--benchmark_filter=BM_AnswerToNotification";
		args[1] = filter;
		benchmark::RegisterBenchmark("BM_AnswerToNotification", BM_AnswerToNotification)
		        ->Iterations(200)
		        ->Unit(benchmark::kMicrosecond);
	}
	int n = static_cast<int>(args.size());
	benchmark::Initialize(&n, args.data());
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	if (inside)
		return 0;

	/* then our part of the way, in a sandbox of its own */
	lv::Sandbox sb;
	if (!sb.ok()) {
		fprintf(stderr, "sandbox unavailable: %s\n", sb.error().c_str());
		return 1;
	}
	const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
	const lv::RunResult r = sb.run({self, "--inside"}, 120s);
	fputs(r.out.c_str(), stdout);
	fputs(r.err.c_str(), stderr);
	return r.ok() ? 0 : 1;
}
