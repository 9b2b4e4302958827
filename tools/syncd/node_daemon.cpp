/* One node's sync daemon at work: a hello every second with this node's
 * entry, the other nodes' hellos into the device list, each node forgotten
 * k_node_hold_ms after its last hello, the datagrams of the LAN dispatched,
 * and the bus object "sync" on the bus connection. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "syncd.h"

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

const config *g_cfg;
lan *g_net;
mesh_nodes *g_nodes;
ubus_auto_conn *g_conn;
uloop_fd g_lan_fd;
uloop_timeout g_hello, g_expiry;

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
	if (!g_cfg->role.empty())
		return g_cfg->role;
	blob_buf b{};
	blob_buf_init(&b, 0);
	std::string role = "Unknown";
	std::string json = read_small_file(g_cfg->work_mode_file);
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

void write_list()
{
	if (!g_nodes->write())
		fprintf(stderr, "syncd: cannot write %s: %s\n", g_cfg->devlist.c_str(),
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
	if (d.id == g_cfg->id)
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
	node self{.id = g_cfg->id,
	          .role = own_role(),
	          .mac = g_net->mac(),
	          .model = g_cfg->model,
	          .addr = g_net->address(),
	          .expires_ms = 0};
	if (g_nodes->update(self))
		write_list();
	blob_buf b{};
	if (wire_hello(b, self.id, self.role, self.mac, self.model) &&
	    !g_net->send(htonl(INADDR_BROADCAST), wire_bytes(b)) &&
	    (errno == ENODEV || errno == ENXIO)) {
		/* the interface went away: bind again to its successor */
		uloop_fd_delete(&g_lan_fd);
		g_net->close();
	}
	blob_buf_free(&b);
}

void on_connect(ubus_context *)
{
	object_connected();
}

} // namespace

void daemon_start(const config &cfg, lan &net, mesh_nodes &nodes, ubus_auto_conn &conn)
{
	g_cfg = &cfg;
	g_net = &net;
	g_nodes = &nodes;
	g_conn = &conn;
	g_hello.cb = on_hello;
	g_expiry.cb = on_expiry;
	object_setup(cfg, net, nodes, &conn.ctx);
	conn.path = cfg.sock;
	conn.cb = on_connect;
	ubus_auto_connect(&conn);
	on_hello(&g_hello);
}

void daemon_stop()
{
	uloop_timeout_cancel(&g_hello);
	uloop_timeout_cancel(&g_expiry);
	if (g_lan_fd.registered)
		uloop_fd_delete(&g_lan_fd);
	object_stop();
	ubus_auto_shutdown(g_conn);
}

} // namespace syncd
