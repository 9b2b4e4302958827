/* One mesh node's use of our TIPC layer, driven line by line through a FIFO:
 *   watch TYPE | unwatch TYPE     start / stop a detector of that type
 *   add TYPE [SCOPE] | del TYPE   publish / withdraw a service of that type
 *   check                         prints "check all=A fap=F"
 *   quit
 * Prints "cb TYPE STATE" for every detector callback and "ok LINE" once a line
 * has been carried out, each line flushed at once. */
#include <tipc.h>

#include "component/mesh/fifo_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

extern "C" {
#include <libubox/uloop.h>
}

namespace
{

std::map<uint32_t, tipc_service_detector> g_detectors;
std::map<uint32_t, tipc_multi_service> g_services;

void on_state(tipc_service_detector *d, int state)
{
	for (auto &[type, rec] : g_detectors)
		if (&rec == d)
			printf("cb %u %d\n", type, state);
	fflush(stdout);
}

bool add(uint32_t type, int scope)
{
	auto &s = g_services[type];
	if (!s.published) {
		s = tipc_multi_service{};
		snprintf(s.name, sizeof(s.name), "service_%u", type);
		s.family = TIPC_SERVICE_FAMILY;
		s.addrtype = TIPC_SERVICE_ADDRTYPE;
		s.scope = static_cast<int8_t>(scope);
		s.type = type;
		s.lower = s.upper = 100;
	}
	return tipc_multi_service_add(&s) == 0;
}

bool run(const std::string &line)
{
	std::istringstream in(line);
	std::string cmd;
	uint32_t type = 0;
	int scope = TIPC_SCOPE_CLUSTER;
	in >> cmd >> type >> scope;
	if (cmd == "watch") {
		auto &d = g_detectors[type];
		return init_tipc_service_detector(&d, on_state, type) == 0 &&
		       start_tipc_service_detector(&d) == 0;
	}
	if (cmd == "unwatch")
		return stop_tipc_service_detector(&g_detectors[type]) == 0;
	if (cmd == "add")
		return add(type, scope);
	if (cmd == "del")
		return tipc_multi_service_delete(&g_services[type]) == 0;
	if (cmd == "check") {
		printf("check all=%d fap=%d\n", check_all_re_enable_tipc(),
		       check_fap_enable_tipc());
		return true;
	}
	if (cmd == "quit") {
		uloop_end();
		return true;
	}
	return false;
}

void say(const std::string &line)
{
	printf("%s\n", line.c_str());
	fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: tipc_node FIFO\n");
		return 2;
	}
	uloop_init();
	if (!fifo_commands::attach(argv[1], run, say)) {
		perror(argv[1]);
		return 1;
	}
	uloop_run();
	uloop_done();
	return 0;
}
