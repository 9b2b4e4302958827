/* The /proc/net table readers on arbitrary file content: the input is served
 * as the table file through a memory file. */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/log.h"
#include "sysinfo/proc_net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static int fd = -1;
	static std::string path;
	if (fd < 0) {
		lv_log_set_level(0);
		fd = memfd_create("proc_net", 0);
		if (fd < 0)
			__builtin_trap();
		path = "/proc/self/fd/" + std::to_string(fd);
	}
	if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
		__builtin_trap();
	const char *p = path.c_str();

	uint32_t rx, tx;
	for (const char *pattern : {"eth0", "wifi*", "wifi*~", "*", "abcdefghijklmnop"})
		(void)sysinfo::netdev_bytes_read(p, &rx, &tx, pattern);
	/* each input is the next sample of the same pattern: rates between them */
	static double now = 0;
	now += 1.0;
	(void)sysinfo::netdev_speed_read(p, "fuzz*", NETDEV_SPEED_MAX, now);
	(void)sysinfo::defgw_read(p, nullptr);
	(void)sysinfo::defgw_read(p, "eth0");
	const char *mac = sysinfo::arp_read(p, 0x0102000a);
	if (strlen(mac) > 17)
		__builtin_trap();
	(void)sysinfo::rarp_read(p, "02:00:00:00:00:01");
	/* the kept descriptor reads the rewritten file afresh each time */
	static sysinfo::proc_table keep;
	(void)sysinfo::rarp_read(p, "02:00:00:00:00:01", &keep);
	(void)sysinfo::netdev_bytes_read(p, &rx, &tx, "wifi*", &keep);
	return 0;
}
