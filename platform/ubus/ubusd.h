/* Bus daemon: clients, objects, subscriptions, events. The message handling
 * lives in a library of its own so that tests and the fuzz target can drive it
 * over socket pairs without the listening socket. */
#ifndef UBUSD_H
#define UBUSD_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <libubox/avl.h>
#include <libubox/list.h>
#include <libubox/uloop.h>
#include "ubusmsg.h"
#include "ubus_wire.h"

#define UBUSD_MAX_GROUPS 64

struct ubusd_client {
	struct uloop_fd sock;
	struct avl_node avl;
	uint32_t id;

	uid_t uid;
	gid_t gid;
	char *user;
	char *group;
	/* supplementary groups, for access control */
	gid_t groups[UBUSD_MAX_GROUPS];
	int n_groups;

	struct list_head objects;
	struct list_head monitor;
	struct list_head closing_list;
	bool closing;

	/* input, cut into frames */
	struct ubus_wire_reader rd;

	/* unsent output */
	struct list_head tx;
	size_t tx_bytes;
	struct list_head dirty;

	uint16_t unsub_seq;
	uint16_t monitor_seq;
};

/* Accept a connected stream socket as a new client (sends HELLO). The fd is
 * owned by the daemon from then on. NULL on failure (fd closed). */
struct ubusd_client *ubusd_client_new(int fd, uid_t uid, gid_t gid);

/* Handle input on a client socket as uloop would. */
void ubusd_client_read(struct ubusd_client *cl);

/* Process one complete frame (header + body) received from a client. */
void ubusd_client_msg(struct ubusd_client *cl, const uint8_t *frame, size_t len, int fd);

/* Drop a client and everything it owns; freeing is deferred to ubusd_reap(). */
void ubusd_client_drop(struct ubusd_client *cl);

/* Free clients dropped since the last call. */
void ubusd_reap(void);

/* Drop every client and free all state (end of process, fuzz iterations). */
void ubusd_reset(void);

/* Hand out ids 1024, 1025, ... instead of random ones (reproducible fuzzing);
 * the count restarts with ubusd_reset(). */
void ubusd_use_sequential_ids(void);

/* Access-control files of dir in place of the rules in force, announced with
 * the event "ubus.acl.sequence". */
void ubusd_acl_reload(const char *dir);

/* Listening socket at path, open to all users (what they may do is up to the
 * access-control files). fd or -1. */
int ubusd_listen(const char *path);

#endif
