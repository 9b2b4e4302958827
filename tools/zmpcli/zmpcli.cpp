/* zmpcli: stand-in for the platform's management-protocol client, as the
 * daemon runs it:
 *
 *   zmpcli -o CODE [-u PEER_IPV4 -s -U [USER -P SHADOW]]
 *
 * Reads one JSON line (the request data) from stdin, sends it with the code
 * and the account to the responder (zmpd) on PEER, and prints each answer
 * line it gets back on stdout. Exit status 0 when an answer with "result"
 * came, 1 on any failure (no peer, refused account, unreachable, bad
 * answer). Gives up by itself after LV_ZMP_TIMEOUT seconds (default 10); ends
 * at once on SIGTERM. */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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

#include "zmp_wire.h"

namespace
{

int fail(const char *what)
{
	fprintf(stderr, "zmpcli: %s\n", what);
	return 1;
}

std::string read_request_line()
{
	std::string line;
	char c;
	while (line.size() < zmp_wire::k_line_max && read(0, &c, 1) == 1 && c != '\n')
		line.push_back(c);
	return line;
}

bool wait_fd(int fd, short events, int ms)
{
	struct pollfd p = {fd, events, 0};
	int r;
	while ((r = poll(&p, 1, ms)) < 0 && errno == EINTR) {
	}
	return r > 0;
}

} // namespace

int main(int argc, char **argv)
{
	const char *code = nullptr, *peer = nullptr, *user = nullptr, *shadow = nullptr;
	int opt;
	while ((opt = getopt(argc, argv, ":o:u:sU:P:")) != -1) {
		switch (opt) {
		case 'o':
			code = optarg;
			break;
		case 'u':
			peer = optarg;
			break;
		case 's':
			break; /* secure session: always, for us */
		case 'U':
			user = optarg;
			break;
		case 'P':
			shadow = optarg;
			break;
		case ':':
			if (optopt == 'U')
				break; /* "-U" last: no account */
			return fail("usage: zmpcli -o CODE [-u PEER -s -U [USER -P SHADOW]]");
		default:
			return fail("usage: zmpcli -o CODE [-u PEER -s -U [USER -P SHADOW]]");
		}
	}
	if (optind < argc)
		return fail("unexpected argument");
	const char *t = getenv("LV_ZMP_TIMEOUT");
	alarm(t && atoi(t) > 0 ? static_cast<unsigned>(atoi(t)) : 10);

	if (!code)
		return fail("no operation code");
	std::string data = read_request_line();
	if (!peer)
		return fail("no peer");
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(static_cast<uint16_t>(zmp_wire::port()));
	if (inet_pton(AF_INET, peer, &sin.sin_addr) != 1)
		return fail("bad peer address");

	struct blob_buf req = {};
	blob_buf_init(&req, 0);
	blobmsg_add_string(&req, "op", code);
	blobmsg_add_string(&req, "user", user ? user : "");
	blobmsg_add_string(&req, "shadow", shadow ? shadow : "");
	void *d = blobmsg_open_table(&req, "data");
	struct blob_buf parsed = {};
	blob_buf_init(&parsed, 0);
	if (!data.empty() && blobmsg_add_json_from_string(&parsed, data.c_str())) {
		struct blob_attr *cur;
		size_t rem;
		blob_for_each_attr(cur, parsed.head, rem)
		        blob_put_raw(&req, cur, static_cast<unsigned>(blob_pad_len(cur)));
	}
	blobmsg_close_table(&req, d);
	char *text = blobmsg_format_json(req.head, true);
	if (!text)
		return fail("cannot encode request");
	std::string out = std::string(text) + "\n";
	free(text);

	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd < 0)
		return fail(strerror(errno));
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) != 0 &&
	    errno != EINPROGRESS)
		return fail(strerror(errno));
	if (!wait_fd(fd, POLLOUT, 3000))
		return fail("peer unreachable");
	int soerr = 0;
	socklen_t sl = sizeof(soerr);
	getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
	if (soerr)
		return fail(strerror(soerr));
	if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
		return fail("send failed");

	std::string buf;
	bool result = false;
	for (;;) {
		if (!wait_fd(fd, POLLIN, 5000))
			return fail("no answer");
		char chunk[4096];
		ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
		if (n < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (n <= 0)
			break;
		buf.append(chunk, static_cast<size_t>(n));
		if (buf.size() > zmp_wire::k_line_max)
			return fail("answer too long");
		size_t nl;
		while ((nl = buf.find('\n')) != std::string::npos) {
			std::string line = buf.substr(0, nl);
			buf.erase(0, nl + 1);
			if (line.find("\"result\"") != std::string::npos)
				result = true;
			else
				fprintf(stderr, "zmpcli: peer says %s\n", line.c_str());
			if (result)
				printf("%s\n", line.c_str());
			fflush(stdout);
		}
	}
	close(fd);
	return result ? 0 : 1;
}
