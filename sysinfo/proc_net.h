#pragma once

#include <stdint.h>

#include "core/export.h"

/* Readers of the kernel's network tables under /proc/net. Addresses are IPv4
 * in network byte order. */

/* Selectors of util_get_netdev_speed; any other value acts as the maximum. */
enum : int {
	NETDEV_SPEED_RX = 0,
	NETDEV_SPEED_TX = 1,
	NETDEV_SPEED_MIN = 2,
	NETDEV_SPEED_MAX = 3,
	NETDEV_SPEED_SUM = 4,
};

/* Byte counters (modulo 2^32) of the interfaces matching pattern: "pre*" sums
 * every name starting with pre, "pre*~" leaves out names with a '.', anything
 * else is one exact name. Names count on their first 10 characters. 0 (also
 * when nothing matched: both 0), or -1 when /proc/net/dev cannot be opened. */
LV_EXPORT int util_get_netdev_bytes(uint32_t *rx, uint32_t *tx, const char *pattern);
/* Average rate in Mbit/s (2^20 bits) since the previous call for the same
 * pattern; -1.0 on the first call for a pattern or when no rate can be given.
 * Taken per interface, from those matched by both calls (the same device
 * under the same name): an interface that comes, goes or is re-created in
 * between adds nothing to this rate. At most 32 interfaces of a pattern count. */
LV_EXPORT double util_get_netdev_speed(const char *pattern, int selector);
/* Gateway of the first default route (of ifname, or of any interface when
 * null); 0 when none. */
LV_EXPORT uint32_t util_get_defgw(const char *ifname);
/* MAC of ip in the ARP table, "00:00:00:00:00:00" when unknown or incomplete.
 * The text stays valid until the next call. */
LV_EXPORT const char *util_arp(uint32_t ip);
/* Address of the complete ARP entry with this MAC (kernel form: lower case,
 * colons); 0 when none. */
LV_EXPORT uint32_t util_rarp(const char *mac);

/* Forms with the table's path as parameter, for tests, fuzzers and
 * benchmarks; the exported readers use the files under /proc/net, each kept
 * open (close-on-exec) in a proc_table between calls: every read from offset 0
 * of such a file gives its current content. */
namespace sysinfo
{
/* A table's descriptor kept across reads (-1: none yet); a read that fails
 * reopens it once. Without one, each call opens and closes the file. */
struct proc_table {
	int fd = -1;
};
[[nodiscard]] int netdev_bytes_read(const char *path, uint32_t *rx, uint32_t *tx,
                                    const char *pattern, proc_table *keep = nullptr) noexcept;
/* now: seconds of the monotonic clock; ifindex, when given, tells the device
 * behind a name (0: gone), else interfaces are told apart by name only */
double netdev_speed_read(const char *path, const char *pattern, int selector, double now,
                         proc_table *keep = nullptr,
                         unsigned (*ifindex)(const char *) = nullptr) noexcept;
uint32_t defgw_read(const char *path, const char *ifname, proc_table *keep = nullptr) noexcept;
const char *arp_read(const char *path, uint32_t ip, proc_table *keep = nullptr) noexcept;
uint32_t rarp_read(const char *path, const char *mac, proc_table *keep = nullptr) noexcept;
} // namespace sysinfo
