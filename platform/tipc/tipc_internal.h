/* Pieces of our TIPC layer and how they call each other. Process-wide state,
 * one instance per process, all on the caller's event loop. */
#ifndef LV_TIPC_INTERNAL_H
#define LV_TIPC_INTERNAL_H

#include <net/if.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tipc_wire.h"

/* A peer's state is dropped this long after its last datagram; each node
 * refreshes at a third of it, so two lost datagrams in a row are survived. */
#define TIPC_HOLD_MS    3000
#define TIPC_REFRESH_MS 1000

#define TIPC_DEFAULT_IFNAME    "br-lan"
#define TIPC_DEFAULT_PORT      6780
#define TIPC_DEFAULT_DEVLIST   "/tmp/sync-server/mesh_dev_list"
#define TIPC_OFF_FILE          "/tmp/tipc_off"
#define TIPC_DEFAULT_WORK_MODE "/tmp/work_mode"

struct tipc_config {
	bool off;
	char ifname[IFNAMSIZ];
	uint16_t port;
	char devlist[256];
	char work_mode[256];           /* names the main AP this node is linked to */
	char id[TIPC_WIRE_ID_LEN + 1]; /* empty when the identity is unknown */
};

/* tipc_config.c: settings from the environment, read once per process. */
void tipc_config_read(struct tipc_config *cfg);

/* tipc_layer.c */
const struct tipc_config *tipc_layer_config(void); /* sets the layer up on first use */
void tipc_layer_peers_changed(void);               /* re-evaluates the running detectors */
/* The services this node announces (published, not node scope); returns the count. */
uint8_t tipc_layer_announced(struct tipc_wire_service *out, uint8_t max);

/* tipc_peers.c: what was heard from the other nodes. */
int64_t tipc_now_ms(void);
/* Takes a datagram of another node; true when that changed any node's services. */
bool tipc_peers_update(const struct tipc_wire_state *st, uint32_t addr, int64_t now_ms);
/* Drops the nodes not heard from since their hold time; true when services went. */
bool tipc_peers_expire(int64_t now_ms);
int64_t tipc_peers_next_expiry(void); /* -1 when no node is known */
bool tipc_peers_publish(uint32_t type);
bool tipc_peers_heard(const char *id);

/* tipc_devlist.c: a small JSON file's top-level object, or NULL when it is
 * missing, not a regular file (a FIFO planted there must not block us), too
 * large or not an object. The caller puts it. */
struct json_object;
struct json_object *tipc_read_json_object(const char *path);

/* tipc_members.c: whether a datagram from this IPv4 address (network order)
 * comes from a node of the mesh. */
bool tipc_members_allowed(const struct tipc_config *cfg, uint32_t addr, int64_t now_ms);

/* tipc_net.c: the socket on the LAN and the refresh and expiry timers. */
void tipc_net_start(const struct tipc_config *cfg);
void tipc_net_announce(void); /* sends this node's state now */

#endif
