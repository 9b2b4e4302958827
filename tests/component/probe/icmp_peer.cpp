/*
 * Plays a ping target in another network namespace and gives tests bounded waits on real time.
 * in_netns() moves the calling thread into the namespace for one call; sockets opened there stay
 * in it after the thread returns. fake_peer silences that namespace's kernel echo replies, then
 * next_request() copies an incoming request and reply() turns the copy into an answer, with chosen
 * fields altered. pump_until() runs due event loop work between short polls.
 */
#include "component/probe/icmp_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

extern "C" {
#include <libubox/uloop.h>
}

#include "platform/testing/lv_test_clock.h"

extern char **environ;

namespace icmptest
{

namespace
{

uint16_t be16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void put_be16(uint8_t *p, uint16_t v)
{
	p[0] = static_cast<uint8_t>(v >> 8);
	p[1] = static_cast<uint8_t>(v);
}

// One's complement sum of big-endian 16-bit words; len must be even, as a last odd byte would be
// skipped. The second fold takes in the carry of the first: 0x1FFFF becomes 0x10000, then 0x10001,
// whose low half 0x0001 inverts to 0xFFFE.
uint16_t inet_checksum(const uint8_t *data, size_t len)
{
	uint32_t sum = 0;
	for (size_t i = 0; i + 1 < len; i += 2)
		sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
	sum = (sum >> 16) + (sum & 0xFFFF);
	sum += sum >> 16;
	return static_cast<uint16_t>(~sum);
}

/* Runs fn with the calling thread in the named namespace, then returns. */
template <typename Fn>
bool in_netns(const char *ns, Fn fn)
{
	const int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
	const int target = open((std::string("/run/netns/") + ns).c_str(), O_RDONLY | O_CLOEXEC);
	bool ok = self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
	if (ok) {
		fn();
		// A failed return leaves the thread in the target namespace, so it counts as failure
		// although fn has run.
		ok = setns(self, CLONE_NEWNET) == 0;
	}
	if (self >= 0)
		close(self);
	if (target >= 0)
		close(target);
	return ok;
}

} // namespace

uint16_t echo_request::id() const
{
	return be16(icmp + 4);
}

uint16_t echo_request::seq() const
{
	return be16(icmp + 6);
}

int64_t real_ms()
{
	timespec ts{};
	clock_gettime(CLOCK_BOOTTIME, &ts);
	return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

int run(const std::vector<std::string> &argv)
{
	std::vector<char *> args;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	pid_t pid;
	if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
		return -1;
	int status = 0;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

int socket_in_netns(const char *ns, int domain, int type, int protocol)
{
	int fd = -1;
	if (!in_netns(ns, [&] { fd = socket(domain, type, protocol); })) {
		// The socket may exist even so, when only the switch back failed.
		if (fd >= 0)
			close(fd);
		return -1;
	}
	return fd;
}

bool sysctl_in_netns(const char *ns, const char *path, const char *value)
{
	bool written = false;
	return in_netns(ns,
	                [&] {
		                // /proc/sys/net shows the namespace of the thread that opens it, so the
		                // open has to happen in here.
		                const int fd = open(path, O_WRONLY | O_CLOEXEC);
		                if (fd < 0)
			                return;
		                const size_t len = strlen(value);
		                written = write(fd, value, len) == static_cast<ssize_t>(len);
		                close(fd);
	                }) &&
	       written;
}

bool pump_until(const std::function<bool()> &pred, int real_timeout_ms, int fd)
{
	const int64_t end = real_ms() + real_timeout_ms;
	for (;;) {
		// Due work runs before pred is checked, so even a timeout of 0 gives one full pass.
		lv_test_clock_run_due();
		if (pred())
			return true;
		if (real_ms() >= end)
			return false;
		pollfd p{fd, POLLIN, 0};
		(void)poll(&p, fd >= 0 ? 1 : 0, 5);
	}
}

fake_peer::fake_peer(const char *ns, const char *other) : ns_(ns)
{
	if (!sysctl_in_netns(ns, "/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"))
		return;
	sock_ = socket_in_netns(ns, AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
	other_ = socket_in_netns(ns, AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
	sockaddr_in src{};
	src.sin_family = AF_INET;
	inet_pton(AF_INET, other, &src.sin_addr);
	// Binding fixes the source address of what other_ sends; on failure ok() turns false.
	if (other_ >= 0 && bind(other_, reinterpret_cast<sockaddr *>(&src), sizeof(src)) != 0) {
		close(other_);
		other_ = -1;
	}
}

// Writes 0 whatever the setting was before, also when the constructor stopped early.
fake_peer::~fake_peer()
{
	if (sock_ >= 0)
		close(sock_);
	if (other_ >= 0)
		close(other_);
	(void)sysctl_in_netns(ns_.c_str(), "/proc/sys/net/ipv4/icmp_echo_ignore_all", "0");
}

bool fake_peer::next_request(echo_request &out, int real_timeout_ms)
{
	const int64_t end = real_ms() + real_timeout_ms;
	while (real_ms() < end) {
		pollfd p{sock_, POLLIN, 0};
		if (poll(&p, 1, 10) <= 0)
			continue;
		uint8_t buf[128];
		const ssize_t n = recv(sock_, buf, sizeof(buf), 0);
		if (n < 20)
			continue;
		// The raw socket delivers the IP header too, its length in 32-bit words in the low four
		// bits: 5 means 20 bytes, so at least 44 are needed.
		const size_t ihl = static_cast<size_t>(buf[0] & 0x0F) * 4;
		if (static_cast<size_t>(n) < ihl + 24 || buf[ihl] != 8)
			continue; /* not an echo request (our own forged replies show up too) */
		memcpy(&out.from, buf + 12, 4);
		memcpy(&out.to, buf + 16, 4);
		memcpy(out.icmp, buf + ihl, 24);
		return true;
	}
	return false;
}

bool fake_peer::reply(const echo_request &rq, const forgery &f)
{
	uint8_t icmp[24];
	memcpy(icmp, rq.icmp, sizeof(icmp));
	icmp[0] = 0; /* echo reply */
	put_be16(icmp + 4, static_cast<uint16_t>(rq.id() + f.id_delta));
	put_be16(icmp + 6, static_cast<uint16_t>(rq.seq() + f.seq_delta));
	// With 999900 in the stamp and a delta of 250 the result is 150, not 1000150.
	if (f.stamp_delta_us) {
		int64_t usec;
		memcpy(&usec, icmp + 16, 8);
		/* stays a valid microseconds field: moves within the second */
		usec = (usec + f.stamp_delta_us) % 1000000;
		memcpy(icmp + 16, &usec, 8);
	}
	// The checksum is computed with its own field at zero.
	icmp[2] = icmp[3] = 0;
	put_be16(icmp + 2, inet_checksum(icmp, sizeof(icmp)));

	const int s = f.from_other ? other_ : sock_;
	if (f.ip_options) {
		const uint8_t nops[4] = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_END};
		if (setsockopt(s, IPPROTO_IP, IP_OPTIONS, nops, sizeof(nops)) != 0)
			return false;
	}
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = rq.from;
	const bool sent = sendto(s, icmp, sizeof(icmp), 0, reinterpret_cast<sockaddr *>(&to),
	                         sizeof(to)) == static_cast<ssize_t>(sizeof(icmp));
	// The option stays set on the socket, so it is cleared or later plain replies would carry it.
	if (f.ip_options)
		(void)setsockopt(s, IPPROTO_IP, IP_OPTIONS, nullptr, 0);
	return sent;
}

} // namespace icmptest
