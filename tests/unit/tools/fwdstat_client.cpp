/* Reads the forwarding counters the way the daemon does, on a UDP socket, and
 * prints what came back; run with libfwdstat preloaded.
 *
 *   fwdstat_client LEN [N]
 *
 * One getsockopt(IPPROTO_IP, 161) with option length LEN; with N, then N
 * datagrams to 127.0.0.1 and a second read. Each read prints
 * "rc=R errno=E len=L rx=X tx=Y other=Z" (other: the sum of the unused
 * counters); finally "so_type=T", from a getsockopt that must pass through. */

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{

void read_once(int sock, socklen_t want)
{
	uint32_t rec[9] = {};
	socklen_t len = want;
	errno = 0;
	const int rc = getsockopt(sock, IPPROTO_IP, 161, rec, &len);
	const int err = errno;
	uint64_t other = 0;
	for (int i = 0; i < 9; i++)
		if (i != 4 && i != 6)
			other += rec[i];
	printf("rc=%d errno=%d len=%u rx=%u tx=%u other=%llu\n", rc, rc ? err : 0,
	       static_cast<unsigned>(len), rec[4], rec[6], static_cast<unsigned long long>(other));
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return 2;
	const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (sock < 0)
		return 1;
	const auto want = static_cast<socklen_t>(strtoul(argv[1], nullptr, 10));
	read_once(sock, want);
	if (argc > 2) {
		sockaddr_in to{};
		to.sin_family = AF_INET;
		to.sin_port = htons(9); /* discard: nobody listens, the packets still count */
		to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		for (long i = strtol(argv[2], nullptr, 10); i > 0; i--)
			(void)sendto(sock, "x", 1, 0, reinterpret_cast<sockaddr *>(&to),
			             sizeof(to));
		read_once(sock, want);
	}
	int type = 0;
	socklen_t tlen = sizeof(type);
	if (getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0)
		type = -1;
	printf("so_type=%d\n", type);
	close(sock);
	return 0;
}
