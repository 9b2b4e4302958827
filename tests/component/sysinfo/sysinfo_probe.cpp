/* Calls the system information readers on their fixed paths and prints the
 * results as "= ..." lines (log lines go to the same streams). Run inside the
 * sandbox by the component tests. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "sysinfo/sysinfo.h"

namespace
{

std::string ip_text(uint32_t ip)
{
	char buf[INET_ADDRSTRLEN] = "?";
	inet_ntop(AF_INET, &ip, buf, sizeof(buf));
	return buf;
}

// Text that is no dotted IPv4 address ends the whole probe with status 2, the same status as a
// usage error, so callers get no error value to check.
uint32_t ip_addr(const char *text)
{
	in_addr a{};
	if (inet_pton(AF_INET, text, &a) != 1) {
		fprintf(stderr, "bad address %s\n", text);
		exit(2);
	}
	return a.s_addr;
}

/* count datagrams of size payload bytes from src to dst port 9 */
bool send_udp(const char *src, const char *dst, size_t size, int count)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = ip_addr(src);
	// Binding fixes the source address; port 0 lets the kernel pick one. The same struct is then
	// refilled as the destination.
	if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
		return false;
	a.sin_addr.s_addr = ip_addr(dst);
	a.sin_port = htons(9);
	std::vector<char> payload(size, 'x');
	for (int i = 0; i < count; i++)
		if (sendto(fd, payload.data(), size, 0, reinterpret_cast<sockaddr *>(&a),
		           sizeof(a)) != static_cast<ssize_t>(size))
			return false;
	close(fd);
	return true;
}

/* rate of 1 MiB (1024 frames of 1024 bytes) sent from src to dst, seen by
 * the reader under several patterns and selectors */
void speed(const char *src, const char *dst)
{
	const struct {
		const char *pattern;
		int selector;
	} probes[] = {
	        {"eth0p", NETDEV_SPEED_RX},    {"eth0p*", NETDEV_SPEED_MIN},
	        {"eth0p*~", NETDEV_SPEED_MAX}, {"eth0", NETDEV_SPEED_TX},
	        {"eth0*~", NETDEV_SPEED_SUM},
	};
	using clock = std::chrono::steady_clock;
	// The clock starts before the first readings, so the measured interval also covers the time
	// spent sending.
	auto t0 = clock::now();
	// The first pass gives the reader a baseline for every pattern and selector. Both passes must
	// run in one process and in this order, since the test picks out results by position.
	for (const auto &p : probes)
		printf("= first %s %d %.6f\n", p.pattern, p.selector,
		       util_get_netdev_speed(p.pattern, p.selector));
	// 42 bytes are the Ethernet (14), IPv4 (20) and UDP (8) headers: 982 bytes of payload make a
	// frame of 1024, and 1024 frames make 1048576 bytes.
	if (!send_udp(src, dst, 1024 - 42, 1024)) {
		printf("= send failed\n");
		return;
	}
	// Waits only for what is left of the second; if sending took longer, this returns at once and
	// elapsed shows the real interval.
	std::this_thread::sleep_until(t0 + std::chrono::seconds(1));
	double elapsed = std::chrono::duration<double>(clock::now() - t0).count();
	for (const auto &p : probes)
		printf("= second %s %d %.6f\n", p.pattern, p.selector,
		       util_get_netdev_speed(p.pattern, p.selector));
	printf("= elapsed %.6f\n", elapsed);
}

/* before each call: "-" removes the identity file, anything else is written
 * to it with a newline */
void devid(char **values, int n)
{
	// The calls share one process, so an identity kept by the reader shows up in later lines even
	// after the file has changed.
	for (int i = 0; i < n; i++) {
		if (!strcmp(values[i], "-"))
			unlink("/tmp/fwident/DEV_ID");
		else
			std::ofstream("/tmp/fwident/DEV_ID", std::ios::trunc) << values[i] << "\n";
		const char *id = util_get_devid();
		printf("= devid %s\n", id ? id : "(null)");
	}
}

} // namespace

int main(int argc, char **argv)
{
	lv_log_set_level(LV_LOG_DBG);
	// Into a pipe stdout would be fully buffered; line buffering sends each result out as it is
	// printed.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	std::string cmd = argc > 1 ? argv[1] : "";
	if (cmd == "work_mode") {
		work_mode_info info{};
		int rc = util_get_work_mode(&info);
		printf("= %d %s %s %s\n", rc, node_role_name(info.role),
		       node_role_name(info.net_type), info.cap_mac ? info.cap_mac : "(null)");
	} else if (cmd == "mode") {
		work_mode_info info{};
		node_mode mode = util_get_mode(&info);
		printf("= %s %s %s\n", node_mode_name(mode), node_role_name(info.role),
		       node_role_name(info.net_type));
	} else if (cmd == "bytes") {
		for (int i = 2; i < argc; i++) {
			uint32_t rx = 0, tx = 0;
			int rc = util_get_netdev_bytes(&rx, &tx, argv[i]);
			printf("= %s %d %u %u\n", argv[i], rc, rx, tx);
		}
	} else if (cmd == "send" && argc == 6) {
		printf("= %s\n",
		       send_udp(argv[2], argv[3], strtoul(argv[4], nullptr, 10), atoi(argv[5]))
		               ? "sent"
		               : "send failed");
	} else if (cmd == "speed" && argc == 4) {
		speed(argv[2], argv[3]);
	} else if (cmd == "defgw") {
		printf("= %s\n", ip_text(util_get_defgw(argc > 2 ? argv[2] : nullptr)).c_str());
	} else if (cmd == "arp" && argc == 3) {
		printf("= %s\n", util_arp(ip_addr(argv[2])));
	} else if (cmd == "rarp" && argc == 3) {
		printf("= %s\n", ip_text(util_rarp(argv[2])).c_str());
	} else if (cmd == "devid") {
		// The command was read from argv[1], so argc is at least 2 here and the count can't be
		// negative.
		devid(argv + 2, argc - 2);
	} else {
		fprintf(stderr,
		        "usage: sysinfo_probe work_mode|mode|bytes PAT...|send SRC DST SIZE "
		        "N|speed SRC DST|defgw [IF]|arp IP|rarp MAC|devid VALUE...\n");
		return 2;
	}
	return 0;
}
