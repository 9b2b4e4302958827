/* One mesh node's messenger, as the Indicator would use it, driven line by
 * line through a FIFO:
 *   start ROLE                  RE, AP, FAP or Unknown
 *   stop
 *   notify up|down [TARGET]     this node's state to all satellites or one
 *   request                     ask the main AP
 *   online 0|1                  what get_inet answers
 *   states                      the two detectors' states: "states ONLINE OFFLINE"
 *   quit
 * Writes to EVENTS, one line each, flushed at once:
 *   "ready", "ok LINE" / "failed LINE" once a line was carried out,
 *   "notify up|down US" when a notification went out, and what the messenger
 *   tells its owner: "set_inet up|down US", "request_done N", "notify_done N";
 *   US is CLOCK_MONOTONIC in microseconds (shared by every namespace).
 * The messenger's own log lines go to stdout/stderr as the daemon's would. */

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <libubus.h>
extern "C" {
#include <libubox/uloop.h>
}

#include "component/mesh/fifo_commands.h"
#include "core/log.h"
#include "mesh/tipc_messenger.h"

namespace
{

FILE *g_events;
bool g_online;
tipc_messenger *g_msger;

long long now_us()
{
	struct timespec ts = {};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void event(const std::string &line)
{
	fprintf(g_events, "%s\n", line.c_str());
	fflush(g_events);
}

bool get_inet(void *)
{
	return g_online;
}
void set_inet(void *, bool up)
{
	event(std::string("set_inet ") + (up ? "up " : "down ") + std::to_string(now_us()));
}
void request_done(void *, int code)
{
	event("request_done " + std::to_string(code));
}
void notify_done(void *, int code)
{
	event("notify_done " + std::to_string(code));
}

node_role role_of(const std::string &name)
{
	for (int r = ROLE_UNKNOWN; r <= ROLE_FAP; r++)
		if (name == node_role_name(r))
			return r;
	return -1;
}

bool run(const std::string &line)
{
	std::istringstream in(line);
	std::string cmd, arg, target;
	in >> cmd >> arg >> target;
	messenger *m = &g_msger->head;
	if (cmd == "start" && role_of(arg) >= 0)
		return m->start(m, role_of(arg)) == 0;
	if (cmd == "stop")
		return m->stop(m) == 0;
	if (cmd == "notify" && (arg == "up" || arg == "down")) {
		event("notify " + arg + " " + std::to_string(now_us()));
		return m->notify_inet(m, arg == "up", target.empty() ? nullptr : target.c_str()) ==
		       0;
	}
	if (cmd == "request")
		return m->request_inet(m) == 0;
	if (cmd == "online") {
		g_online = arg == "1";
		return true;
	}
	if (cmd == "states") {
		event("states " + std::to_string(g_msger->online_detector.state) + " " +
		      std::to_string(g_msger->offline_detector.state));
		return true;
	}
	if (cmd == "quit") {
		uloop_end();
		return true;
	}
	return false;
}

struct ubus_context *connect_bus(const char *path)
{
	for (int i = 0; i < 500; i++) {
		if (struct ubus_context *ctx = ubus_connect(path))
			return ctx;
		usleep(10000);
	}
	return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 4) {
		fprintf(stderr, "usage: msgr_node BUS_SOCKET FIFO EVENTS\n");
		return 2;
	}
	g_events = fopen(argv[3], "we");
	if (!g_events) {
		perror(argv[3]);
		return 1;
	}
	uloop_init();
	struct ubus_context *ctx = connect_bus(argv[1]);
	if (!ctx) {
		fprintf(stderr, "msgr_node: no bus at %s\n", argv[1]);
		return 1;
	}
	ubus_add_uloop(ctx);
	g_msger = tipc_messenger_alloc(ctx);
	if (!g_msger)
		return 1;
	g_msger->head.owner = &g_online;
	g_msger->head.get_inet = get_inet;
	g_msger->head.set_inet = set_inet;
	g_msger->head.request_done = request_done;
	g_msger->head.notify_done = notify_done;
	if (!fifo_commands::attach(argv[2], run, event)) {
		perror(argv[2]);
		return 1;
	}
	uloop_run();
	g_msger->head.stop(&g_msger->head);
	tipc_messenger_free(g_msger);
	ubus_free(ctx);
	uloop_done();
	return 0;
}
