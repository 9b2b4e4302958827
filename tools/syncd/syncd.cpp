/* syncd: stand-in for the platform's sync daemon, one per mesh node.
 *
 *   syncd [-s UBUS_SOCKET] [-i IFNAME] [-p PORT] [-d DEVICE_ID] [-r ROLE]
 *         [-m MODEL] [-f DEVICE_LIST] [-w WORK_MODE_FILE]
 *
 * Finds the other nodes' sync daemons on the LAN (a hello broadcast every
 * second), keeps the device list of every node heard within the hold time,
 * itself included, and carries the messages of the bus object "sync" to them
 * (node_daemon.cpp, sync_object.cpp). */
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "syncd.h"

extern char **environ;

namespace
{

using namespace syncd;

config g_cfg;

void usage(FILE *out)
{
	fprintf(out,
	        "Usage: syncd [-s UBUS_SOCKET] [-i IFNAME] [-p PORT] [-d DEVICE_ID] [-r ROLE]\n"
	        "             [-m MODEL] [-f DEVICE_LIST] [-w WORK_MODE_FILE]\n"
	        "Stand-in for the sync daemon: bus object \"sync\" (send, request), the\n"
	        "device list, messages carried over UDP on the LAN.\n"
	        "  -s  bus socket (default: the bus library's)\n"
	        "  -i  LAN interface (default br-lan)     -p  UDP port (default 6781)\n"
	        "  -d  this node's identity (default: what \"fwident DEV_ID\" prints)\n"
	        "  -r  this node's role (default: \"work_mode\" of the work-mode file)\n"
	        "  -m  device model (default LV-SIM)\n"
	        "  -f  device list (default /tmp/sync-server/mesh_dev_list)\n"
	        "  -w  work-mode file (default /tmp/work_mode)\n");
}

/* What "fwident DEV_ID" prints, without its newline; empty on failure. */
std::string identity()
{
	char *argv[] = {const_cast<char *>("fwident"), const_cast<char *>("DEV_ID"), nullptr};
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		return {};
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
	pid_t pid;
	int err = posix_spawnp(&pid, "fwident", &fa, nullptr, argv, environ);
	posix_spawn_file_actions_destroy(&fa);
	close(fds[1]);
	std::string out;
	if (err == 0) {
		char buf[128];
		pollfd pfd = {.fd = fds[0], .events = POLLIN, .revents = 0};
		ssize_t n;
		while (out.size() < 256 && poll(&pfd, 1, 5000) > 0 &&
		       (n = read(fds[0], buf, sizeof(buf))) > 0)
			out.append(buf, static_cast<size_t>(n));
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
	close(fds[0]);
	return out.substr(0, out.find('\n'));
}

bool parse_options(int argc, char **argv)
{
	int c;
	while ((c = getopt(argc, argv, "s:i:p:d:r:m:f:w:h")) != -1) {
		switch (c) {
		case 's':
			g_cfg.sock = optarg;
			break;
		case 'i':
			g_cfg.ifname = optarg;
			break;
		case 'p': {
			char *end;
			long port = strtol(optarg, &end, 10);
			if (*end || port <= 0 || port > 65535)
				return false;
			g_cfg.port = static_cast<uint16_t>(port);
			break;
		}
		case 'd':
			g_cfg.id = optarg;
			break;
		case 'r':
			g_cfg.role = optarg;
			break;
		case 'm':
			g_cfg.model = optarg;
			break;
		case 'f':
			g_cfg.devlist = optarg;
			break;
		case 'w':
			g_cfg.work_mode_file = optarg;
			break;
		default:
			return false;
		}
	}
	return optind == argc;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 2 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) {
		usage(stdout);
		return 0;
	}
	if (!parse_options(argc, argv)) {
		usage(stderr);
		return 1;
	}
	if (g_cfg.id.empty())
		g_cfg.id = identity();
	if (g_cfg.id.empty() || g_cfg.id.size() > k_text_max) {
		fprintf(stderr, "syncd: no device identity (give -d or provide fwident)\n");
		return 1;
	}
	signal(SIGPIPE, SIG_IGN);
	uloop_init();
	lan net(g_cfg.ifname, g_cfg.port);
	mesh_nodes nodes(g_cfg.devlist);
	ubus_auto_conn conn{};
	daemon_start(g_cfg, net, nodes, conn);
	uloop_run();
	daemon_stop();
	uloop_done();
	return 0;
}
