/* The layer's UDP socket on the LAN interface: our state goes out as a
 * broadcast on every change, every TIPC_REFRESH_MS and when a node asks;
 * datagrams of the other nodes feed the peer table, whose entries lapse
 * TIPC_HOLD_MS after their last datagram. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <libubox/uloop.h>

#include "tipc_internal.h"

static const struct tipc_config *net_cfg;
static struct uloop_fd net_fd = {.fd = -1};
static struct uloop_timeout refresh_timer;
static struct uloop_timeout expiry_timer;
static uint32_t incarnation;
static uint32_t seq;

static void net_close(void)
{
	if (net_fd.fd < 0)
		return;
	uloop_fd_delete(&net_fd);
	close(net_fd.fd);
	net_fd.fd = -1;
}

static void send_state(uint8_t flags)
{
	struct tipc_wire_state st = {.flags = flags, .incarnation = incarnation};
	uint8_t buf[TIPC_WIRE_MAX];
	struct sockaddr_in to = {.sin_family = AF_INET};

	if (net_fd.fd < 0)
		return;
	st.seq = ++seq;
	st.hold_ms = TIPC_HOLD_MS;
	memcpy(st.id, net_cfg->id, sizeof(st.id));
	st.count = tipc_layer_announced(st.services, TIPC_WIRE_MAX_SERVICES);
	size_t len = tipc_wire_encode(&st, buf);
	to.sin_port = htons(net_cfg->port);
	to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
	if (sendto(net_fd.fd, buf, len, 0, (struct sockaddr *)&to, sizeof(to)) < 0 &&
	    (errno == ENODEV || errno == ENXIO))
		net_close(); /* the interface went away: bind again to its successor */
}

static void arm_expiry(void)
{
	int64_t next = tipc_peers_next_expiry();

	if (next < 0) {
		uloop_timeout_cancel(&expiry_timer);
		return;
	}
	int64_t wait = next - tipc_now_ms();
	uloop_timeout_set(&expiry_timer, wait < 0 ? 0 : (int)wait);
}

static void on_expiry(struct uloop_timeout *t)
{
	(void)t;
	if (tipc_peers_expire(tipc_now_ms()))
		tipc_layer_peers_changed();
	arm_expiry();
}

static void take(const uint8_t *buf, size_t len, const struct sockaddr_in *from)
{
	struct tipc_wire_state st;

	if (tipc_wire_decode(buf, len, &st) != 0)
		return;
	/* our own broadcasts come back to us */
	if (st.incarnation == incarnation && strcmp(st.id, net_cfg->id) == 0)
		return;
	/* any host on the LAN can send to this port: only the mesh's nodes count */
	int64_t now = tipc_now_ms();
	if (!tipc_members_allowed(net_cfg, from->sin_addr.s_addr, now))
		return;
	bool changed = tipc_peers_update(&st, from->sin_addr.s_addr, now);
	if (st.flags & TIPC_WIRE_SOLICIT)
		send_state(0);
	if (changed)
		tipc_layer_peers_changed();
	arm_expiry();
}

static void on_readable(struct uloop_fd *u, unsigned int events)
{
	uint8_t buf[TIPC_WIRE_MAX + 1];

	(void)events;
	for (;;) {
		struct sockaddr_in from;
		socklen_t fromlen = sizeof(from);
		ssize_t n =
		        recvfrom(u->fd, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fromlen);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return;
		if (fromlen == sizeof(from) && from.sin_family == AF_INET)
			take(buf, (size_t)n, &from);
	}
}

static int net_open(void)
{
	struct sockaddr_in addr = {.sin_family = AF_INET};
	int one = 1;
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);

	if (fd < 0)
		return -1;
	addr.sin_port = htons(net_cfg->port);
	addr.sin_addr.s_addr = htonl(INADDR_ANY);
	if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
	    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0 ||
	    setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, net_cfg->ifname,
	               (socklen_t)strlen(net_cfg->ifname)) != 0 ||
	    bind(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
		close(fd);
		return -1;
	}
	net_fd.fd = fd;
	net_fd.cb = on_readable;
	if (uloop_fd_add(&net_fd, ULOOP_READ) != 0) {
		close(fd);
		net_fd.fd = -1;
		return -1;
	}
	send_state(TIPC_WIRE_SOLICIT);
	return 0;
}

/* An interface that is missing or down now is tried again on every refresh. */
static void on_refresh(struct uloop_timeout *t)
{
	if (net_fd.fd < 0)
		net_open();
	else
		send_state(0);
	uloop_timeout_set(t, TIPC_REFRESH_MS);
}

void tipc_net_announce(void)
{
	send_state(0);
}

void tipc_net_start(const struct tipc_config *cfg)
{
	net_cfg = cfg;
	if (getrandom(&incarnation, sizeof(incarnation), GRND_NONBLOCK) != sizeof(incarnation))
		incarnation = (uint32_t)time(NULL) ^ (uint32_t)getpid() << 16;
	refresh_timer.cb = on_refresh;
	expiry_timer.cb = on_expiry;
	net_open();
	uloop_timeout_set(&refresh_timer, TIPC_REFRESH_MS);
}
