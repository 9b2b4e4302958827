/* Settings of our TIPC layer, read once when a process first uses it:
 *   LV_TIPC_OFF      non-empty and not "0": the layer is off on this node
 *                    (as is a node where the file /tmp/tipc_off exists)
 *   LV_TIPC_IFNAME   the LAN interface (default br-lan)
 *   LV_TIPC_PORT     the UDP port (default 6780)
 *   LV_TIPC_DEVLIST  the mesh device list (default /tmp/sync-server/mesh_dev_list)
 *   LV_TIPC_WORK_MODE  the node's work-mode file (default /tmp/work_mode)
 * The node's identity is what "fwident DEV_ID" prints, as in the device list. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tipc_internal.h"

/* how long the identity program may take */
#define TIPC_IDENT_WAIT_MS 2000

extern char **environ;

static void copy_setting(char *dst, size_t size, const char *env, const char *def)
{
	const char *v = getenv(env);

	if (!v || !*v || strlen(v) >= size)
		v = def;
	memcpy(dst, v, strlen(v) + 1);
}

static uint16_t port_setting(void)
{
	const char *v = getenv("LV_TIPC_PORT");
	char *end;
	unsigned long port;

	if (!v || !*v)
		return TIPC_DEFAULT_PORT;
	errno = 0;
	port = strtoul(v, &end, 10);
	if (errno || *end || port == 0 || port > 65535)
		return TIPC_DEFAULT_PORT;
	return (uint16_t)port;
}

static bool off_setting(void)
{
	const char *v = getenv("LV_TIPC_OFF");

	if (v && *v && strcmp(v, "0") != 0)
		return true;
	return access(TIPC_OFF_FILE, F_OK) == 0;
}

static int64_t boot_ms(void)
{
	struct timespec ts;

	/* a real wait, also under a test's virtual monotonic clock */
	clock_gettime(CLOCK_BOOTTIME, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Reads the child's output up to EOF, the buffer's end or the deadline. */
static size_t read_bounded(int fd, char *buf, size_t size)
{
	int64_t deadline = boot_ms() + TIPC_IDENT_WAIT_MS;
	size_t len = 0;

	while (len < size) {
		int64_t left = deadline - boot_ms();
		struct pollfd pfd = {.fd = fd, .events = POLLIN};
		if (left <= 0)
			break;
		int r = poll(&pfd, 1, (int)left);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			break;
		ssize_t n = read(fd, buf + len, size - len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		len += (size_t)n;
	}
	return len;
}

/* The first line of "fwident DEV_ID", when it is a plausible identity. */
static void read_identity(char *id)
{
	char *argv[] = {(char *)"fwident", (char *)"DEV_ID", NULL};
	char out[128];
	posix_spawn_file_actions_t fa;
	int fds[2];
	pid_t pid;

	id[0] = '\0';
	if (pipe2(fds, O_CLOEXEC) != 0)
		return;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
	posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
	int err = posix_spawnp(&pid, "fwident", &fa, NULL, argv, environ);
	posix_spawn_file_actions_destroy(&fa);
	close(fds[1]);
	if (err != 0) {
		close(fds[0]);
		return;
	}
	size_t len = read_bounded(fds[0], out, sizeof(out) - 1);
	close(fds[0]);
	kill(pid, SIGKILL); /* gone already unless it hung */
	waitpid(pid, NULL, 0);
	out[len] = '\0';
	out[strcspn(out, "\r\n")] = '\0';
	if (strlen(out) != TIPC_WIRE_ID_LEN)
		return;
	for (const char *p = out; *p; p++)
		if (*p < 0x21 || *p > 0x7e)
			return;
	memcpy(id, out, TIPC_WIRE_ID_LEN + 1);
}

void tipc_config_read(struct tipc_config *cfg)
{
	memset(cfg, 0, sizeof(*cfg));
	cfg->off = off_setting();
	copy_setting(cfg->ifname, sizeof(cfg->ifname), "LV_TIPC_IFNAME", TIPC_DEFAULT_IFNAME);
	copy_setting(cfg->devlist, sizeof(cfg->devlist), "LV_TIPC_DEVLIST", TIPC_DEFAULT_DEVLIST);
	copy_setting(cfg->work_mode, sizeof(cfg->work_mode), "LV_TIPC_WORK_MODE",
	             TIPC_DEFAULT_WORK_MODE);
	cfg->port = port_setting();
	if (!cfg->off)
		read_identity(cfg->id);
}
