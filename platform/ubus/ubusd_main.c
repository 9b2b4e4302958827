/* Bus daemon entry point: listening socket and accept loop. */
#define _GNU_SOURCE
#include "ubusd.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include "ubus_common.h"

static struct uloop_fd g_listen;

static void ubusd_reap_cb(struct uloop_timeout *t)
{
	(void)t;
	ubusd_reap();
}

static struct uloop_timeout g_reap_timer = {.cb = ubusd_reap_cb};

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
		getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
		ubusd_client_new(fd, cred.uid, cred.gid);
	}
	/* a HELLO that could not be written drops the client */
	uloop_timeout_set(&g_reap_timer, 0);
}

static void usage(const char *prog)
{
	fprintf(stderr,
	        "Usage: %s [<options>]\n"
	        "Options:\n"
	        "  -A <path>:   Set the path to the ACL directory (accepted, not used)\n"
	        "  -s <socket>: Set the unix domain socket to listen on\n"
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
			break;
		default:
			usage(argv[0]);
		}
	}
	if (optind < argc)
		usage(argv[0]);

	/* there are no access lists to reload: a reload request must not end the bus */
	signal(SIGHUP, SIG_IGN);
	if (uloop_init() < 0) {
		fprintf(stderr, "Failed to initialise the event loop\n");
		return 1;
	}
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
	unlink(path);
	ubusd_reset();
	uloop_done();
	return 0;
}
