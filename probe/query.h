#pragma once

#include <stdbool.h>

extern "C" {
#include <libubox/list.h>
}

/* The head both probes (DNS and ICMP echo) begin with, so that detectors drive
 * them through the same slots. The probe's init function fills every slot. */
struct QUERY;
typedef void (*query_cb)(struct QUERY *query);

struct QUERY {
	struct list_head link; /* the owner's; the probes never touch it */
	bool running;          /* a run is in progress, also during its callbacks */
	void *owner;           /* the owner's */
	/* ends any run and drops what it holds; the record can be sent again */
	int (*reset)(struct QUERY *query);
	/* starts a run; the ICMP probe takes the target's IPv4 address */
	int (*send)(struct QUERY *query, const void *argument);
	/* stops the run without calling back */
	void (*cancel)(struct QUERY *query);
	/* releases everything, and the record itself when heap_self is set */
	void (*destroy)(struct QUERY *query);
	query_cb on_response;
	query_cb on_timeout;
	void *heap_self; /* the record, when the alloc function made it */
};
