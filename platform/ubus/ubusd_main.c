/* Bus daemon entry point: listening socket, accept loop and the reload of
 * the access-control files on SIGHUP. */
#define _GNU_SOURCE
#include "ubusd.h"

#include <errno.h>
#include <libubox/ulog.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include "ubus_common.h"

#define UBUSD_ACL_DIR "/usr/share/acl.d"

static struct uloop_fd g_listen;
static struct uloop_fd g_hup;
static const char *g_acl_dir = UBUSD_ACL_DIR;

static void ubusd_reap_cb(struct uloop_timeout *t)
{
	(void)t;
	ubusd_reap();
}

static struct uloop_timeout g_reap_timer = {.cb = ubusd_reap_cb};

/* The supplementary groups the client had when it connected (the first
 * UBUSD_MAX_GROUPS): access rules for a group apply to its members too. */
static void peer_groups(struct ubusd_client *cl, int fd)
{
	socklen_t len = sizeof(cl->groups);
	gid_t *all;

	if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, cl->groups, &len) == 0) {
		cl->n_groups = (int)(len / sizeof(gid_t));
		return;
	}
	if (errno != ERANGE || !(all = malloc(len)))
		return;
	if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, all, &len) == 0) {
		size_t n = len / sizeof(gid_t);

		if (n > UBUSD_MAX_GROUPS)
			n = UBUSD_MAX_GROUPS;
		memcpy(cl->groups, all, n * sizeof(gid_t));
		cl->n_groups = (int)n;
	}
	free(all);
}

static void accept_cb(struct uloop_fd *u, unsigned int events)
{
	(void)events;
	for (;;) {
		struct ucred cred = {.uid = (uid_t)-1, .gid = (gid_t)-1};
		socklen_t len = sizeof(cred);
		int fd = accept4(u->fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);

		if (fd < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		struct ubusd_client *cl;

		getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
		cl = ubusd_client_new(fd, cred.uid, cred.gid);
		if (cl)
			peer_groups(cl, fd);
	}
	/* a HELLO that could not be written drops the client */
	uloop_timeout_set(&g_reap_timer, 0);
}

/* Reloads run from the loop, not from the signal handler. */
static void hup_cb(struct uloop_fd *u, unsigned int events)
{
	struct signalfd_siginfo si;
	bool got = false;

	(void)events;
	while (read(u->fd, &si, sizeof(si)) == (ssize_t)sizeof(si))
		got = true;
	if (got)
		ubusd_acl_reload(g_acl_dir);
}

static void usage(const char *prog)
{
	fprintf(stderr,
	        "Usage: %s [<options>]\n"
	        "Options: \n"
	        "  -A <path>:\t\tSet the path to ACL files\n"
	        "  -s <socket>:\t\tSet the unix domain socket to listen on\n"
	        "\n",
	        prog);
	exit(1);
}

int main(int argc, char **argv)
{
	const char *path = UBUS_UNIX_SOCKET;
	int ch;

	while ((ch = getopt(argc, argv, "A:s:")) != -1) {
		switch (ch) {
		case 's':
			path = optarg;
			break;
		case 'A':
			g_acl_dir = optarg;
			break;
		default:
			usage(argv[0]);
		}
	}
	if (optind < argc)
		usage(argv[0]);

	ulog_open(ULOG_STDIO | ULOG_SYSLOG, LOG_DAEMON, "ubusd");
	if (uloop_init() < 0) {
		fprintf(stderr, "Failed to initialise the event loop\n");
		return 1;
	}
	sigset_t hup;

	sigemptyset(&hup);
	sigaddset(&hup, SIGHUP);
	g_hup.fd = signalfd(-1, &hup, SFD_NONBLOCK | SFD_CLOEXEC);
	if (g_hup.fd < 0 || sigprocmask(SIG_BLOCK, &hup, NULL) < 0) {
		fprintf(stderr, "Failed to set up SIGHUP: %s\n", strerror(errno));
		return 1;
	}
	g_hup.cb = hup_cb;
	uloop_fd_add(&g_hup, ULOOP_READ);
	ubusd_acl_reload(g_acl_dir);
	g_listen.fd = ubusd_listen(path);
	if (g_listen.fd < 0) {
		fprintf(stderr, "Failed to bind to %s: %s\n", path, strerror(errno));
		return 1;
	}
	g_listen.cb = accept_cb;
	uloop_fd_add(&g_listen, ULOOP_READ | ULOOP_EDGE_TRIGGER);
	uloop_run();
	uloop_fd_delete(&g_listen);
	close(g_listen.fd);
	uloop_fd_delete(&g_hup);
	close(g_hup.fd);
	unlink(path);
	ubusd_reset();
	uloop_done();
	return 0;
}
