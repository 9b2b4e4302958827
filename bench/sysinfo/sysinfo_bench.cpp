/* The readers the main-AP detector calls once a second, on tables of the
 * size a busy node has: 256 ARP entries, 64 interfaces; and the content
 * digest of a file of the full 25,600-byte window. */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/log.h"
#include "sysinfo/proc_net.h"
#include "watch/file_watch.h"

namespace
{

// Input files in a private temporary directory: the constructor writes them, the destructor
// removes them. A directory that can't be created ends the run, since a benchmark without its
// input would measure nothing useful.
struct Tables {
	Tables()
	{
		lv_log_set_level(LV_LOG_ERR);
		char tmpl[] = "/tmp/lv-bench-XXXXXX";
		if (!mkdtemp(tmpl))
			abort();
		dir = tmpl;

		std::ofstream arp(dir + "/arp");
		arp << "IP address       HW type     Flags       HW address            Mask     "
		       "Device\n";
		for (int i = 0; i < 256; i++) {
			char line[128];
			snprintf(line, sizeof(line),
			         "10.0.%d.%-3d      0x1         0x2         02:00:00:00:%02x:%02x  "
			         "   *    "
			         "    br-lan\n",
			         i / 200, i % 200 + 1, i / 256, i % 256);
			arp << line;
		}

		std::ofstream dev(dir + "/dev");
		dev << "Inter-|   Receive                                                |  "
		       "Transmit\n"
		       " face |bytes    packets errs drop fifo frame compressed multicast|bytes    "
		       "packets errs drop fifo colls carrier compressed\n";
		// Sixteen consecutive rows share a kind, so i % 16 keeps the names distinct: row 1 is
		// wifi1.1, row 16 is ath0, row 17 is ath1.1. Only the first sixteen rows start with
		// "wifi".
		for (int i = 0; i < 64; i++) {
			const char *kind = i < 16   ? "wifi"
			                   : i < 32 ? "ath"
			                   : i < 48 ? "eth"
			                            : "veth";
			std::string name =
			        std::string(kind) + std::to_string(i % 16) + (i % 2 ? ".1" : "");
			char line[256];
			snprintf(line, sizeof(line),
			         "%7s: %8u %7u    0    0    0     0          0         0 %8u %7u   "
			         " 0    0 "
			         "   0     0       0          0\n",
			         name.c_str(), 1000u * static_cast<unsigned>(i), 10u, 2000u, 20u);
			dev << line;
		}

		// The unnamed stream is destroyed at the end of the statement, which flushes and closes
		// the file before a reader can open it.
		std::ofstream(dir + "/window", std::ios::binary) << std::string(25600, 'w');
	}
	~Tables()
	{
		std::filesystem::remove_all(dir);
	}
	std::string dir;
};

Tables &tables()
{
	// Built on the first call, shared by the benchmarks and destroyed at normal process exit,
	// which is when the directory goes away.
	static Tables t;
	return t;
}

/* the last complete entry: the whole table is read */
void BM_rarp_256_entries(benchmark::State &state)
{
	std::string path = tables().dir + "/arp";
	for (auto _ : state)
		benchmark::DoNotOptimize(sysinfo::rarp_read(path.c_str(), "02:00:00:00:00:ff"));
	// A lookup that finds nothing could return a plausible time, so the result is checked once
	// more outside the timed loop.
	if (sysinfo::rarp_read(path.c_str(), "02:00:00:00:00:ff") == 0)
		state.SkipWithError("entry not found");
}
BENCHMARK(BM_rarp_256_entries);

void BM_arp_256_entries(benchmark::State &state)
{
	std::string path = tables().dir + "/arp";
	in_addr a{};
	inet_pton(AF_INET, "10.0.1.56", &a);
	for (auto _ : state)
		benchmark::DoNotOptimize(sysinfo::arp_read(path.c_str(), a.s_addr));
}
BENCHMARK(BM_arp_256_entries);

/* "wifi*~": a prefix match over all 64 lines, as the detector asks */
void BM_netdev_speed_64_interfaces(benchmark::State &state)
{
	std::string path = tables().dir + "/dev";
	// Simulated clock: it moves on by one second per iteration, so consecutive calls look a second
	// apart without any waiting.
	double now = 1.0;
	for (auto _ : state) {
		now += 1.0;
		benchmark::DoNotOptimize(
		        sysinfo::netdev_speed_read(path.c_str(), "wifi*~", NETDEV_SPEED_MAX, now));
	}
}
BENCHMARK(BM_netdev_speed_64_interfaces);

void BM_file_md5sum_25600_bytes(benchmark::State &state)
{
	uint8_t md5[16];
	for (auto _ : state)
		benchmark::DoNotOptimize(file_md5sum(md5, tables().dir.c_str(), "window"));
	// Lets the library report a throughput as well as the time per digest.
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 25600);
}
BENCHMARK(BM_file_md5sum_25600_bytes);

} // namespace

BENCHMARK_MAIN();
