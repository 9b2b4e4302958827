/* The service-detector and published-service calls of our TIPC layer.
 * Detectors are evaluated against this node's own published services and
 * what the other nodes announced; callbacks are delivered from a 0 ms timeout,
 * so they always run from the event loop and never inside a call of ours. */
#include <tipc.h>

#include <string.h>

#include <libubox/uloop.h>

#include "tipc_internal.h"

#define TIPC_DETECTOR_MAGIC 0x74697063u
/* callbacks delivered per dispatch before the rest waits for the next turn */
#define TIPC_DISPATCH_MAX 256

static struct tipc_config layer_cfg;
static bool layer_ready;
static struct tipc_service_detector *detectors;
static struct tipc_multi_service *services;
static struct uloop_timeout dispatch_timer;

const struct tipc_config *tipc_layer_config(void)
{
	if (!layer_ready) {
		layer_ready = true;
		tipc_config_read(&layer_cfg);
		if (!layer_cfg.off)
			tipc_net_start(&layer_cfg);
	}
	return &layer_cfg;
}

static bool local_publishes(uint32_t type)
{
	for (struct tipc_multi_service *s = services; s; s = s->priv.p.next)
		if (s->type == type)
			return true;
	return false;
}

static int detector_state(uint32_t type)
{
	if (local_publishes(type) || tipc_peers_publish(type))
		return TIPC_SERVICE_PRESENT;
	return TIPC_SERVICE_ABSENT;
}

static struct tipc_service_detector *first_unreported(void)
{
	for (struct tipc_service_detector *d = detectors; d; d = d->priv.p.next)
		if (d->state != d->priv.p.current)
			return d;
	return NULL;
}

/* A callback may start, stop or publish: look for the next one afresh each time. */
static void dispatch(struct uloop_timeout *t)
{
	struct tipc_service_detector *d;

	for (int n = 0; (d = first_unreported()); n++) {
		if (n == TIPC_DISPATCH_MAX) {
			uloop_timeout_set(t, 0);
			return;
		}
		d->state = d->priv.p.current;
		d->priv.p.cb(d, d->state);
	}
}

static void reevaluate(void)
{
	bool due = false;

	for (struct tipc_service_detector *d = detectors; d; d = d->priv.p.next) {
		d->priv.p.current = detector_state(d->priv.p.type);
		due |= d->state != d->priv.p.current;
	}
	if (due && !dispatch_timer.pending) {
		dispatch_timer.cb = dispatch;
		uloop_timeout_set(&dispatch_timer, 0);
	}
}

void tipc_layer_peers_changed(void)
{
	reevaluate();
}

uint8_t tipc_layer_announced(struct tipc_wire_service *out, uint8_t max)
{
	uint8_t n = 0;

	for (struct tipc_multi_service *s = services; s && n < max; s = s->priv.p.next) {
		if (s->scope == TIPC_SCOPE_NODE)
			continue;
		out[n++] = (struct tipc_wire_service){s->type, s->lower, s->upper};
	}
	return n;
}

int init_tipc_service_detector(struct tipc_service_detector *detector, tipc_service_detector_cb cb,
                               uint32_t type)
{
	if (!detector || !cb)
		return -1;
	if (detector->priv.p.magic == TIPC_DETECTOR_MAGIC && detector->priv.p.running)
		stop_tipc_service_detector(detector);
	memset(detector, 0, sizeof(*detector));
	detector->priv.p.cb = cb;
	detector->priv.p.type = type;
	detector->priv.p.magic = TIPC_DETECTOR_MAGIC;
	tipc_layer_config();
	return 0;
}

int start_tipc_service_detector(struct tipc_service_detector *detector)
{
	if (!detector || detector->priv.p.magic != TIPC_DETECTOR_MAGIC)
		return -1;
	if (detector->priv.p.running)
		return 0;
	tipc_layer_config();
	detector->priv.p.running = 1;
	detector->state = TIPC_SERVICE_UNKNOWN;
	detector->priv.p.next = detectors;
	detectors = detector;
	reevaluate();
	return 0;
}

int stop_tipc_service_detector(struct tipc_service_detector *detector)
{
	if (!detector || detector->priv.p.magic != TIPC_DETECTOR_MAGIC)
		return -1;
	if (!detector->priv.p.running)
		return 0;
	for (struct tipc_service_detector **p = &detectors; *p; p = &(*p)->priv.p.next) {
		if (*p == detector) {
			*p = detector->priv.p.next;
			break;
		}
	}
	detector->priv.p.next = NULL;
	detector->priv.p.running = 0;
	return 0;
}

bool is_service_connected(int state)
{
	return state == TIPC_SERVICE_PRESENT;
}

static bool valid_address(const struct tipc_multi_service *s)
{
	return s->family == TIPC_SERVICE_FAMILY && s->addrtype == TIPC_SERVICE_ADDRTYPE &&
	       s->lower <= s->upper;
}

int tipc_multi_service_add(struct tipc_multi_service *service)
{
	if (!service || tipc_layer_config()->off || !valid_address(service))
		return -1;
	if (service->published)
		return 0;
	service->priv.p.next = services;
	services = service;
	service->published = 1;
	reevaluate();
	tipc_net_announce();
	return 0;
}

int tipc_multi_service_delete(struct tipc_multi_service *service)
{
	if (!service || !service->published)
		return 0;
	for (struct tipc_multi_service **p = &services; *p; p = &(*p)->priv.p.next) {
		if (*p == service) {
			*p = service->priv.p.next;
			break;
		}
	}
	service->priv.p.next = NULL;
	service->published = 0;
	reevaluate();
	tipc_net_announce();
	return 0;
}
