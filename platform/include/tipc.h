/* TIPC service discovery of the mesh: a node publishes named services, and
 * detectors on every node follow whether some node of the mesh publishes a
 * service of a given type.
 *
 * Both records are owned by the caller, zero-filled before first use and
 * handed to the library by address; they must stay in place while a detector
 * runs or a service is published. Everything runs on the caller's event loop
 * (uloop): the library needs uloop_init() to have been called and calls back
 * only from inside uloop_run(). */
#ifndef __TIPC_H
#define __TIPC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Detector states. A detector reports TIPC_SERVICE_UNKNOWN only before its
 * first callback; afterwards one of the other two. */
#define TIPC_SERVICE_UNKNOWN 0
#define TIPC_SERVICE_ABSENT  1 /* no node publishes the type (or it vanished) */
#define TIPC_SERVICE_PRESENT 2 /* some node of the mesh publishes the type */

/* Values of the service address in struct tipc_multi_service. */
#define TIPC_SERVICE_FAMILY   30 /* the address is a TIPC service address */
#define TIPC_SERVICE_ADDRTYPE 1  /* a range of instances of one type */
#define TIPC_SCOPE_ZONE       1
#define TIPC_SCOPE_CLUSTER    2 /* every node of the mesh */
#define TIPC_SCOPE_NODE       3 /* this node only: never announced */

struct tipc_service_detector;

/* Called with the detector and its new state (also stored in its state). */
typedef void (*tipc_service_detector_cb)(struct tipc_service_detector *detector, int state);

/* The library's own part of a detector; callers never touch it. */
struct tipc_detector_private {
	struct tipc_service_detector *next; /* list of running detectors */
	tipc_service_detector_cb cb;
	uint32_t type;
	uint32_t magic; /* set by init_tipc_service_detector */
	int current;    /* state as the library knows it now */
	uint8_t running;
};

struct tipc_service_detector {
	union {
		struct tipc_detector_private p;
		uint8_t bytes[96];
	} priv;
	/* Byte 96: the state last reported to the callback. */
	int32_t state;
	uint8_t reserved[4];
};

/* The library's own part of a published service; callers never touch it. */
struct tipc_service_private {
	struct tipc_multi_service *next; /* list of published services */
};

/* A service this node publishes: its name and its address. */
struct tipc_multi_service {
	union {
		struct tipc_service_private p;
		uint8_t bytes[16];
	} priv;
	char name[48];     /* byte 16: zero-terminated */
	uint16_t family;   /* byte 64: TIPC_SERVICE_FAMILY */
	uint8_t addrtype;  /* byte 66: TIPC_SERVICE_ADDRTYPE */
	int8_t scope;      /* byte 67: TIPC_SCOPE_* */
	uint32_t type;     /* byte 68: what detectors of this type watch */
	uint32_t lower;    /* byte 72: instance range */
	uint32_t upper;    /* byte 76 */
	uint8_t zero[16];  /* byte 80 */
	uint8_t published; /* byte 96: non-zero while published */
	uint8_t reserved[7];
};

#ifdef __cplusplus
#define TIPC_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define TIPC_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
TIPC_STATIC_ASSERT(sizeof(struct tipc_service_detector) == 104, "detector record is 104 bytes");
TIPC_STATIC_ASSERT(offsetof(struct tipc_service_detector, state) == 96, "detector state at 96");
TIPC_STATIC_ASSERT(sizeof(struct tipc_multi_service) == 104, "service record is 104 bytes");
TIPC_STATIC_ASSERT(offsetof(struct tipc_multi_service, name) == 16, "service name at 16");
TIPC_STATIC_ASSERT(offsetof(struct tipc_multi_service, family) == 64, "service address at 64");
TIPC_STATIC_ASSERT(offsetof(struct tipc_multi_service, type) == 68, "service type at 68");
TIPC_STATIC_ASSERT(offsetof(struct tipc_multi_service, published) == 96, "published flag at 96");
#undef TIPC_STATIC_ASSERT

/* Prepares a zero-filled detector for services of `type`. 0 on success, -1
 * when detector or cb is NULL. Does not start it. */
int init_tipc_service_detector(struct tipc_service_detector *detector, tipc_service_detector_cb cb,
                               uint32_t type);

/* Starts an initialised detector: from the event loop's next turn on, cb is
 * called once with the current state and then once per change. Starting a
 * running detector does nothing. 0, or -1 for a detector never initialised. */
int start_tipc_service_detector(struct tipc_service_detector *detector);

/* Stops a detector: no callback after this returns. 0 (also when it was not
 * running), -1 for a detector never initialised. */
int stop_tipc_service_detector(struct tipc_service_detector *detector);

/* True for TIPC_SERVICE_PRESENT only. */
bool is_service_connected(int state);

/* Publishes the service to the mesh (and to this node's own detectors) and
 * sets its published flag. 0; adding a published service again does nothing.
 * -1 when the layer is off on this node or the record's address is not a
 * service address (family, address type, lower > upper); the flag stays
 * clear then. */
int tipc_multi_service_add(struct tipc_multi_service *service);

/* Withdraws the service and clears its published flag. 0, also when it was
 * not published. */
int tipc_multi_service_delete(struct tipc_multi_service *service);

/* Whether every satellite ("role" beginning with 'R') of the mesh device list
 * has been heard from with TIPC in the last few seconds. False when the layer
 * is off on this node or the device list cannot be read; true for a mesh
 * without satellites. */
bool check_all_re_enable_tipc(void);

/* Whether the main access point ("role" beginning with 'F') of the mesh device
 * list has been heard from with TIPC in the last few seconds. False when the
 * layer is off on this node, the list cannot be read or names no main AP. */
bool check_fap_enable_tipc(void);

#ifdef __cplusplus
}
#endif

#endif
