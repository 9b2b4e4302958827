/* From the main AP's state change to the satellite's set_inet: a main AP and a
 * satellite in namespaces on one bridge (as in the two-node test), the main AP
 * flipping its state, the satellite's messenger reporting each flip.
 *
 *   messenger_bench [tipc|syncd] [FLIPS]
 *
 * tipc: both nodes run our TIPC layer, the state travels as published
 * services. syncd: the satellite runs without the layer, so the main AP also
 * sends it through the sync daemons. The latency of one flip is the
 * satellite's set_inet time minus the main AP's notify_inet time, both read
 * from CLOCK_MONOTONIC by the node programs themselves. */

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "component/mesh/mesh_nodes.h"

namespace
{

/* the microseconds after "<prefix>" in the n-th (1-based) line starting so */
long long stamp(const std::string &text, const std::string &prefix, size_t n)
{
	size_t at = 0;
	for (size_t i = 0; i < n; i++) {
		at = text.find("\n" + prefix, at);
		if (at == std::string::npos)
			return -1;
		at += 1 + prefix.size();
	}
	return std::atoll(text.c_str() + at);
}

double percentile(std::vector<double> v, double p)
{
	std::sort(v.begin(), v.end());
	size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
	return v[i];
}

} // namespace

int main(int argc, char **argv)
{
	std::string mode = argc > 1 ? argv[1] : "tipc";
	int flips = argc > 2 ? std::atoi(argv[2]) : 1000;
	if ((mode != "tipc" && mode != "syncd") || flips < 2) {
		fprintf(stderr, "usage: messenger_bench [tipc|syncd] [FLIPS >= 2]\n");
		return 2;
	}
	bool legacy = mode == "syncd";
	mesh_nodes::mesh m;
	if (!m.usable()) {
		fprintf(stderr, "sandbox unavailable: %s\n", m.sb.error().c_str());
		return 1;
	}
	if (!m.add("FAP", true) || !m.add("RE", !legacy) || !m.write_devlist() ||
	    !m.start(0, LV_MSGR_NODE, legacy) || !m.start(1, LV_MSGR_NODE, legacy) ||
	    !m.cmd(0, "start FAP") || !m.cmd(1, "start RE") || (legacy && !m.listed())) {
		fprintf(stderr, "mesh set-up failed: %s\n", m.sb.last_error().c_str());
		return 1;
	}
	/* the first flips let the nodes find each other */
	const int warmup = 20;
	std::vector<double> ms;
	for (int i = 1; i <= flips + warmup; i++) {
		bool up = i % 2;
		std::string what = up ? "up" : "down";
		size_t n = static_cast<size_t>((i + 1) / 2);
		if (!m.cmd(0, "notify " + what) || !m.wait_event(1, "set_inet " + what, n)) {
			fprintf(stderr, "flip %d (%s) did not arrive\n", i, what.c_str());
			return 1;
		}
		/* over TIPC the withdrawal of the other service follows; the next
		 * flip waits for it (a detector reports changes only) */
		if (!legacy && !m.settled(1, up)) {
			fprintf(stderr, "flip %d (%s) did not settle\n", i, what.c_str());
			return 1;
		}
		if (i <= warmup)
			continue;
		long long sent = stamp("\n" + m.events(0), "notify " + what + " ", n);
		long long got = stamp("\n" + m.events(1), "set_inet " + what + " ", n);
		ms.push_back(static_cast<double>(got - sent) / 1000.0);
	}
	printf("%s: %d flips, main AP notify_inet to satellite set_inet: p50 %.3f ms, p99 %.3f ms, "
	       "max %.3f ms\n",
	       mode.c_str(), flips, percentile(ms, 0.5), percentile(ms, 0.99),
	       *std::max_element(ms.begin(), ms.end()));
	return 0;
}
