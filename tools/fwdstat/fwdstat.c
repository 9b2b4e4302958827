/* libfwdstat: the forwarding-counter source of a router, for machines without
 * the platform's kernel module. Loaded with LD_PRELOAD into the daemon, it
 * answers getsockopt(fd, IPPROTO_IP, 161, ...) on any socket with the
 * nine-counter record the module serves (unsigned 32-bit, cumulative,
 * wrapping at 2^32; index 4 rx, index 6 tx, the others 0) and passes every
 * other getsockopt through.
 *
 * The counters come from, in this order:
 *   LV_FWDSTAT_FILE=PATH   a file holding two decimal numbers, "RX TX"
 *                          (any size; taken modulo 2^32), read at every call;
 *   LV_FWDSTAT_IFACE=NAME  the packet counters of interface NAME in the
 *                          caller's network namespace: rx = packets received
 *                          from it, tx = packets sent to it.
 * With neither set the call goes to the kernel (which answers ENOPROTOOPT).
 * A source that cannot be read makes the call fail with EIO (ENODEV for an
 * interface that does not exist).
 *
 * Like the module, it copies min(length, 36) bytes and writes that length
 * back. LV_FWDSTAT_LEN=N copies at most N bytes, to play a module with a
 * shorter record. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum {
	FWDSTAT_OPTION = 161,
	FWDSTAT_COUNTERS = 9,
	FWDSTAT_RX = 4,
	FWDSTAT_TX = 6,
};

typedef int (*getsockopt_fn)(int, int, int, void *, socklen_t *);

static getsockopt_fn next_getsockopt(void)
{
	static getsockopt_fn next;
	if (!next)
		next = (getsockopt_fn)dlsym(RTLD_NEXT, "getsockopt");
	return next;
}

/* "RX TX" from path. */
static int read_file(const char *path, uint64_t *rx, uint64_t *tx)
{
	FILE *f = fopen(path, "re");
	if (!f)
		return EIO;
	int n = fscanf(f, "%" SCNu64 " %" SCNu64, rx, tx);
	fclose(f);
	return n == 2 ? 0 : EIO;
}

/* Packet counters of ifname from the caller's own /proc/self/net/dev (the
 * network namespace of the process, not of whoever mounted /sys). */
static int read_iface(const char *ifname, uint64_t *rx, uint64_t *tx)
{
	FILE *f = fopen("/proc/self/net/dev", "re");
	if (!f)
		return EIO;
	char line[512];
	int err = ENODEV;
	while (fgets(line, sizeof(line), f)) {
		char *colon = strchr(line, ':');
		if (!colon)
			continue; /* the two heading lines */
		*colon = '\0';
		const char *name = line;
		while (*name == ' ')
			name++;
		if (strcmp(name, ifname) != 0)
			continue;
		/* receive: bytes packets errs drop fifo frame compressed multicast;
		 * transmit: bytes packets ... */
		uint64_t v[10];
		int n = sscanf(colon + 1,
		               "%" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
		               " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64,
		               &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8],
		               &v[9]);
		err = EIO;
		if (n == 10) {
			*rx = v[1];
			*tx = v[9];
			err = 0;
		}
		break;
	}
	fclose(f);
	return err;
}

static int read_counters(uint32_t record[FWDSTAT_COUNTERS])
{
	const char *path = getenv("LV_FWDSTAT_FILE");
	const char *ifname = getenv("LV_FWDSTAT_IFACE");
	uint64_t rx = 0, tx = 0;
	int err = path && *path ? read_file(path, &rx, &tx) : read_iface(ifname, &rx, &tx);
	if (err)
		return err;
	memset(record, 0, FWDSTAT_COUNTERS * sizeof(record[0]));
	record[FWDSTAT_RX] = (uint32_t)rx;
	record[FWDSTAT_TX] = (uint32_t)tx;
	return 0;
}

static int has_source(void)
{
	const char *path = getenv("LV_FWDSTAT_FILE");
	const char *ifname = getenv("LV_FWDSTAT_IFACE");
	return (path && *path) || (ifname && *ifname);
}

__attribute__((visibility("default"))) int getsockopt(int fd, int level, int optname, void *optval,
                                                      socklen_t *optlen)
{
	if (level != IPPROTO_IP || optname != FWDSTAT_OPTION || !has_source()) {
		getsockopt_fn next = next_getsockopt();
		if (!next) {
			errno = ENOSYS;
			return -1;
		}
		return next(fd, level, optname, optval, optlen);
	}
	if (fcntl(fd, F_GETFD) < 0)
		return -1; /* EBADF, as the kernel would say */
	if (!optlen || (!optval && *optlen > 0)) {
		errno = EFAULT;
		return -1;
	}
	uint32_t record[FWDSTAT_COUNTERS];
	int err = read_counters(record);
	if (err) {
		errno = err;
		return -1;
	}
	size_t len = *optlen < sizeof(record) ? *optlen : sizeof(record);
	const char *cap = getenv("LV_FWDSTAT_LEN");
	if (cap && *cap) {
		unsigned long max = strtoul(cap, NULL, 10);
		if (max < len)
			len = max;
	}
	if (len > 0)
		memcpy(optval, record, len);
	*optlen = (socklen_t)len;
	return 0;
}
