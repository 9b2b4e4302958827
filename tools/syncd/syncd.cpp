/* syncd: stand-in for the platform's sync daemon, one per mesh node.
 *
 *   syncd [-s UBUS_SOCKET] [-i IFNAME] [-p PORT] [-d DEVICE_ID] [-r ROLE]
 *         [-m MODEL] [-f DEVICE_LIST] [-w WORK_MODE_FILE]
 *
 * Finds the other nodes' sync daemons on the LAN (a hello broadcast every
 * second), keeps the device list of every node heard within the hold time,
 * itself included, and carries the messages of the bus object "sync" to them
 * (sync_object.cpp). */
#include <fcntl.h>
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "syncd.h"

extern char **environ;

namespace syncd
{

int64_t now_ms()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace
{

config g_cfg;
lan *g_net;
mesh_nodes *g_nodes;
ubus_auto_conn g_conn;
uloop_fd g_lan_fd;
uloop_timeout g_hello, g_expiry;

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

/* The first line of a small regular file (never a FIFO planted there). */
std::string read_small_file(const std::string &path)
{
	char buf[4096];
	std::string out;
	int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	struct stat sb;
	if (fd < 0)
		return out;
	if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) {
		ssize_t n;
		while (out.size() < sizeof(buf) * 4 && (n = read(fd, buf, sizeof(buf))) > 0)
			out.append(buf, static_cast<size_t>(n));
	}
	close(fd);
	return out;
}

std::string own_role()
{
	if (!g_cfg.role.empty())
		return g_cfg.role;
	blob_buf b{};
	blob_buf_init(&b, 0);
	std::string role = "Unknown";
	std::string json = read_small_file(g_cfg.work_mode_file);
	if (!json.empty() && blobmsg_add_json_from_string(&b, json.c_str())) {
		const blobmsg_policy p = {.name = "work_mode", .type = BLOBMSG_TYPE_STRING};
		blob_attr *a = nullptr;
		blobmsg_parse(&p, 1, &a, blob_data(b.head),
		              static_cast<unsigned>(blob_len(b.head)));
		if (a && strlen(blobmsg_get_string(a)) <= k_text_max)
			role = blobmsg_get_string(a);
	}
	blob_buf_free(&b);
	return role;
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

void write_list()
{
	if (!g_nodes->write())
		fprintf(stderr, "syncd: cannot write %s: %s\n", g_cfg.devlist.c_str(),
		        strerror(errno));
}

void arm_expiry()
{
	int64_t next = g_nodes->next_expiry();
	if (next < 0)
		return;
	int64_t wait = next - now_ms();
	uloop_timeout_set(&g_expiry, wait < 0 ? 0 : static_cast<int>(wait));
}

void on_expiry(uloop_timeout *)
{
	if (g_nodes->expire(now_ms()))
		write_list();
	arm_expiry();
}

void take_hello(const datagram &d, uint32_t from)
{
	if (d.id == g_cfg.id)
		return; /* our own broadcast */
	node n{.id = d.id,
	       .role = d.role,
	       .mac = d.mac,
	       .model = d.model,
	       .addr = from,
	       .expires_ms = now_ms() + k_node_hold_ms};
	if (g_nodes->update(n))
		write_list();
	arm_expiry();
}

void on_lan(uloop_fd *u, unsigned int)
{
	static uint32_t words[k_wire_max / 4 + 1];
	for (;;) {
		sockaddr_in from{};
		socklen_t fromlen = sizeof(from);
		ssize_t n = recvfrom(u->fd, words, sizeof(words), 0,
		                     reinterpret_cast<sockaddr *>(&from), &fromlen);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return;
		datagram d;
		if (fromlen != sizeof(from) || !wire_parse(words, static_cast<size_t>(n), d))
			continue;
		if (d.type == kind::hello)
			take_hello(d, from.sin_addr.s_addr);
		else if (d.type == kind::msg)
			take_msg(d, from.sin_addr.s_addr);
		else
			take_reply(d);
	}
}

/* Every second: this node's own entry and hello; the socket again after the
 * interface was missing. */
void on_hello(uloop_timeout *t)
{
	uloop_timeout_set(t, k_hello_ms);
	if (g_net->fd() < 0) {
		if (!g_net->open())
			return;
		g_lan_fd.fd = g_net->fd();
		g_lan_fd.cb = on_lan;
		uloop_fd_add(&g_lan_fd, ULOOP_READ);
	}
	node self{.id = g_cfg.id,
	          .role = own_role(),
	          .mac = g_net->mac(),
	          .model = g_cfg.model,
	          .addr = g_net->address(),
	          .expires_ms = 0};
	if (g_nodes->update(self))
		write_list();
	blob_buf b{};
	if (wire_hello(b, self.id, self.role, self.mac, self.model))
		g_net->send(htonl(INADDR_BROADCAST), wire_bytes(b));
	blob_buf_free(&b);
}

void on_connect(ubus_context *)
{
	object_connected();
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
} // namespace syncd

int main(int argc, char **argv)
{
	using namespace syncd;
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
	g_net = &net;
	g_nodes = &nodes;
	g_hello.cb = on_hello;
	g_expiry.cb = on_expiry;
	object_setup(g_cfg, net, nodes, &g_conn.ctx);
	g_conn.path = g_cfg.sock;
	g_conn.cb = on_connect;
	ubus_auto_connect(&g_conn);
	on_hello(&g_hello);
	uloop_run();
	ubus_auto_shutdown(&g_conn);
	uloop_done();
	return 0;
}
