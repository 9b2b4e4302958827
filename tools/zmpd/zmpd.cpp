/* zmpd: the responder that the zmpcli stand-in talks to, run on a node
 * (the lab runs it on every node; only a main AP answers usefully):
 *
 *   zmpd [-s UBUS_SOCKET] [-c ACCOUNT_FILE] [-p PORT] [-a ADDRESS]
 *
 * Accepts one request line per TCP connection, checks its account against
 * the first section of ACCOUNT_FILE (default /etc/config/loginvault:
 * "username" and "shadow"), asks the local daemon for its Internet state
 * ("lv.inet" "request") and answers {"result":{"conn":N}}, or {"error":...}
 * when the account is wrong, the code unknown or the daemon does not answer.
 * Prints "ready" once it listens. */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libubox/blobmsg_json.h>
}
#include <libubus.h>
#include <uci.h>

#include "zmp_wire.h"

namespace
{

const char *g_account_file = "/etc/config/loginvault";
struct ubus_context *g_ctx;
const char *g_ubus_path;

struct account {
	std::string user, shadow;
	bool ok = false;
};

account read_account()
{
	account a;
	struct uci_context *ctx = uci_alloc_context();
	struct uci_package *pkg = nullptr;
	if (!ctx)
		return a;
	if (uci_load(ctx, g_account_file, &pkg) == 0 && pkg &&
	    pkg->sections.next != &pkg->sections) {
		struct uci_section *s = uci_to_section(list_to_element(pkg->sections.next));
		struct uci_element *e;
		uci_foreach_element(&s->options, e)
		{
			struct uci_option *o = uci_to_option(e);
			if (o->type != UCI_TYPE_STRING)
				continue;
			if (!strcmp(e->name, "username"))
				a.user = o->v.string;
			else if (!strcmp(e->name, "shadow"))
				a.shadow = o->v.string;
		}
		a.ok = !a.user.empty() && !a.shadow.empty();
	}
	if (pkg)
		uci_unload(ctx, pkg);
	uci_free_context(ctx);
	return a;
}

/* compares without an early exit, so timing tells nothing of the secret */
bool same_secret(const std::string &a, const std::string &b)
{
	unsigned char diff = a.size() != b.size();
	for (size_t i = 0; i < a.size() && i < b.size(); i++)
		diff |= static_cast<unsigned char>(a[i] ^ b[i]);
	return diff == 0;
}

int g_conn = -1;

void request_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
	(void)req;
	(void)type;
	struct blob_attr *cur;
	size_t rem;
	blob_for_each_attr(cur, msg, rem)
	{
		if (!strcmp(blobmsg_name(cur), "conn") && blobmsg_type(cur) == BLOBMSG_TYPE_INT32)
			g_conn = static_cast<int>(blobmsg_get_u32(cur));
	}
}

bool connect_bus()
{
	if (g_ctx)
		return true;
	g_ctx = ubus_connect(g_ubus_path);
	return g_ctx != nullptr;
}

std::string answer(const std::string &line)
{
	struct blob_buf b = {};
	blob_buf_init(&b, 0);
	if (!blobmsg_add_json_from_string(&b, line.c_str()))
		return R"({"error":"bad request"})";
	std::string op, user, shadow;
	struct blob_attr *cur;
	size_t rem;
	blob_for_each_attr(cur, b.head, rem)
	{
		if (blobmsg_type(cur) != BLOBMSG_TYPE_STRING)
			continue;
		std::string name = blobmsg_name(cur);
		if (name == "op")
			op = blobmsg_get_string(cur);
		else if (name == "user")
			user = blobmsg_get_string(cur);
		else if (name == "shadow")
			shadow = blobmsg_get_string(cur);
	}
	blob_buf_free(&b);
	account a = read_account();
	if (!a.ok || user != a.user || !same_secret(shadow, a.shadow))
		return R"({"error":"access denied"})";
	if (op != "0xc442")
		return R"({"error":"unsupported operation"})";
	uint32_t id;
	for (int attempt = 0; attempt < 2; attempt++) {
		if (!connect_bus())
			return R"({"error":"no bus"})";
		if (ubus_lookup_id(g_ctx, "lv.inet", &id) == 0)
			break;
		/* the bus daemon may have restarted: connect again once */
		ubus_free(g_ctx);
		g_ctx = nullptr;
		if (attempt == 1)
			return R"({"error":"lv.inet not found"})";
	}
	struct blob_buf q = {};
	blob_buf_init(&q, 0);
	blobmsg_add_string(&q, "src_id", "zmpd");
	g_conn = -1;
	int rc = ubus_invoke(g_ctx, id, "request", q.head, request_cb, nullptr, 2000);
	blob_buf_free(&q);
	if (rc != 0 || g_conn < 0)
		return R"({"error":"no answer"})";
	return "{\"result\":{\"conn\":" + std::to_string(g_conn) + "}}";
}

void serve(int fd)
{
	std::string line;
	char c;
	struct pollfd p = {fd, POLLIN, 0};
	while (line.size() < zmp_wire::k_line_max) {
		if (poll(&p, 1, 3000) <= 0)
			return;
		ssize_t n = recv(fd, &c, 1, 0);
		if (n <= 0)
			return;
		if (c == '\n')
			break;
		line.push_back(c);
	}
	std::string out = answer(line) + "\n";
	send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

} // namespace

int main(int argc, char **argv)
{
	int port = zmp_wire::port();
	const char *addr = "0.0.0.0";
	int opt;
	while ((opt = getopt(argc, argv, "s:c:p:a:")) != -1) {
		switch (opt) {
		case 's':
			g_ubus_path = optarg;
			break;
		case 'c':
			g_account_file = optarg;
			break;
		case 'p':
			port = atoi(optarg);
			break;
		case 'a':
			addr = optarg;
			break;
		default:
			fprintf(stderr, "usage: zmpd [-s UBUS_SOCKET] [-c ACCOUNT_FILE] [-p PORT] "
			                "[-a ADDRESS]\n");
			return 1;
		}
	}
	signal(SIGPIPE, SIG_IGN);
	int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int one = 1;
	setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(static_cast<uint16_t>(port));
	if (inet_pton(AF_INET, addr, &sin.sin_addr) != 1 ||
	    bind(ls, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) != 0 ||
	    listen(ls, 16) != 0) {
		fprintf(stderr, "zmpd: cannot listen on %s:%d: %s\n", addr, port, strerror(errno));
		return 1;
	}
	printf("ready\n");
	fflush(stdout);
	for (;;) {
		int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0) {
			if (errno == EINTR)
				continue;
			return 1;
		}
		serve(fd);
		close(fd);
	}
}
