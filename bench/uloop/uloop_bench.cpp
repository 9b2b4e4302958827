/* Event loop costs: timer arm / re-arm / cancel with 1,000 armed, dispatch of 10,000. */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

extern "C" {
#include <libubox/uloop.h>
}

namespace
{

constexpr int k_armed = 1000;
constexpr int k_dispatch = 10000;

void noop_cb(uloop_timeout *) {}

/* delays far enough out that nothing fires while measuring */
std::vector<int> delays(int n, bool random)
{
	// The fixed seed repeats the same delays in every run. Random ones lie between 100,000 and
	// 199,999 ms, so the earliest is due after 100 s.
	std::mt19937 rng(42);
	std::vector<int> d(static_cast<size_t>(n));
	for (int i = 0; i < n; i++)
		d[static_cast<size_t>(i)] =
		        random ? 100000 + static_cast<int>(rng() % 100000) : 100000;
	return d;
}

/* range(0): 1 = random expiries, 0 = one common delay (the usual case) */
void BM_TimerArm(benchmark::State &state)
{
	uloop_init();
	std::vector<uloop_timeout> t(k_armed);
	auto d = delays(k_armed, state.range(0) != 0);
	for (auto &x : t)
		x.cb = noop_cb;
	for (auto _ : state) {
		for (int i = 0; i < k_armed; i++)
			uloop_timeout_set(&t[static_cast<size_t>(i)], d[static_cast<size_t>(i)]);
		// Cancelling is left out of the time, but must happen: otherwise the next iteration would
		// re-arm pending timers instead of arming idle ones.
		state.PauseTiming();
		for (auto &x : t)
			uloop_timeout_cancel(&x);
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * k_armed);
	uloop_done();
}
BENCHMARK(BM_TimerArm)->Arg(0)->Arg(1);

void BM_TimerRearm(benchmark::State &state)
{
	uloop_init();
	std::vector<uloop_timeout> t(k_armed);
	auto d = delays(k_armed, state.range(0) != 0);
	for (int i = 0; i < k_armed; i++) {
		t[static_cast<size_t>(i)].cb = noop_cb;
		uloop_timeout_set(&t[static_cast<size_t>(i)], d[static_cast<size_t>(i)]);
	}
	size_t i = 0;
	for (auto _ : state) {
		// Moves one pending timer while the other 999 stay armed. The delay index jumps by 7 (3,
		// 10, 17 and so on), so with random delays the timer usually lands elsewhere in the order.
		uloop_timeout_set(&t[i], d[(i * 7 + 3) % k_armed]);
		i = (i + 1) % k_armed;
	}
	state.SetItemsProcessed(state.iterations());
	uloop_done();
}
BENCHMARK(BM_TimerRearm)->Arg(0)->Arg(1);

// Times cancelling alone; arming is paused out. The step 337 shares no factor with 1,000, so the
// order 0, 337, 674, 11 and so on reaches every timer exactly once.
void BM_TimerCancel(benchmark::State &state)
{
	uloop_init();
	std::vector<uloop_timeout> t(k_armed);
	auto d = delays(k_armed, true);
	for (auto &x : t)
		x.cb = noop_cb;
	for (auto _ : state) {
		state.PauseTiming();
		for (int i = 0; i < k_armed; i++)
			uloop_timeout_set(&t[static_cast<size_t>(i)], d[static_cast<size_t>(i)]);
		state.ResumeTiming();
		/* cancel in a scattered order */
		for (int i = 0; i < k_armed; i++)
			uloop_timeout_cancel(&t[static_cast<size_t>((i * 337) % k_armed)]);
	}
	state.SetItemsProcessed(state.iterations() * k_armed);
	uloop_done();
}
BENCHMARK(BM_TimerCancel);

int g_fired;

void count_cb(uloop_timeout *)
{
	// The last timer ends the loop; without this uloop_run would go on waiting after the work is
	// done.
	if (++g_fired == k_dispatch)
		uloop_end();
}

void BM_Dispatch(benchmark::State &state)
{
	uloop_init();
	std::vector<uloop_timeout> t(k_dispatch);
	for (auto &x : t)
		x.cb = count_cb;
	for (auto _ : state) {
		state.PauseTiming();
		// Must be reset before the loop runs, or the count would pass k_dispatch without matching
		// it again.
		g_fired = 0;
		// Zero delay makes them due at once, so the measured run contains dispatch and no waiting.
		for (auto &x : t)
			uloop_timeout_set(&x, 0);
		state.ResumeTiming();
		uloop_run();
		if (g_fired != k_dispatch)
			state.SkipWithError("not all timers fired");
	}
	state.SetItemsProcessed(state.iterations() * k_dispatch);
	uloop_done();
}
BENCHMARK(BM_Dispatch)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
