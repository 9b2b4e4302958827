/* LED requests as asynchronous bus calls on the object "led". Whoever drives
 * the LEDs (the lab's viewer, a test) provides that object; without it the
 * requests are dropped. The daemon never waits for an answer, and never looks
 * the object up per request: its id is found once per connection and then
 * kept from the bus daemon's object add and remove events. */

#include <led.h>

#include <stdlib.h>
#include <string.h>

#include <libubus.h>

/* An unanswered call stays pending until the connection goes; cap them so a
 * provider that never answers cannot make us grow. */
#define LED_MAX_PENDING 16

struct led_request {
	struct ubus_request req;
	struct list_head list;
};

static struct ubus_context *led_ctx;
static LIST_HEAD(led_pending);
static int led_npending;
static struct blob_buf led_buf;
static uint32_t led_id; /* 0: no object "led" known */
static struct ubus_event_handler led_watch;

static void led_request_release(struct led_request *r)
{
	list_del(&r->list);
	led_npending--;
	free(r);
}

static void led_request_done(struct ubus_request *req, int ret)
{
	(void)ret;
	led_request_release(container_of(req, struct led_request, req));
}

static void led_drop_pending(void)
{
	while (!list_empty(&led_pending)) {
		struct led_request *r = list_first_entry(&led_pending, struct led_request, list);
		if (led_ctx)
			ubus_abort_request(led_ctx, &r->req);
		led_request_release(r);
	}
}

enum { LED_EV_ID, LED_EV_PATH, LED_EV_MAX };
static const struct blobmsg_policy led_ev_policy[LED_EV_MAX] = {
        [LED_EV_ID] = {.name = "id", .type = BLOBMSG_TYPE_INT32},
        [LED_EV_PATH] = {.name = "path", .type = BLOBMSG_TYPE_STRING},
};

static void led_object_event(struct ubus_context *ctx, struct ubus_event_handler *ev,
                             const char *type, struct blob_attr *msg)
{
	struct blob_attr *tb[LED_EV_MAX];
	uint32_t id;

	(void)ctx;
	(void)ev;
	if (!msg || blobmsg_parse(led_ev_policy, LED_EV_MAX, tb, blob_data(msg),
	                          (unsigned int)blob_len(msg)) != 0)
		return;
	if (!tb[LED_EV_ID] || !tb[LED_EV_PATH] ||
	    strcmp(blobmsg_get_string(tb[LED_EV_PATH]), "led"))
		return;
	id = blobmsg_get_u32(tb[LED_EV_ID]);
	if (!strcmp(type, "ubus.object.add"))
		led_id = id;
	else if (id == led_id)
		led_id = 0;
}

/* Registered before the lookup, so that an object added in between is seen.
 * After a reconnection the handler object is back but not its patterns. */
static void led_watch_objects(struct ubus_context *ctx)
{
	led_watch.cb = led_object_event;
	if (ubus_register_event_handler(ctx, &led_watch, "ubus.object.add") != 0 ||
	    ubus_register_event_handler(ctx, &led_watch, "ubus.object.remove") != 0)
		return;
	if (ubus_lookup_id(ctx, "led", &led_id) != 0)
		led_id = 0;
}

int led_set_ubus(struct ubus_context *ctx)
{
	if (ctx != led_ctx) {
		led_drop_pending();
		if (led_ctx && led_watch.obj.id)
			(void)ubus_unregister_event_handler(led_ctx, &led_watch);
		memset(&led_watch, 0, sizeof(led_watch));
	}
	led_ctx = ctx;
	led_id = 0;
	if (ctx)
		led_watch_objects(ctx);
	return 0;
}

int led_send_delay(int led, int state, int delay_on, int delay_off)
{
	if (!led_ctx || !led_id)
		return -1;

	if (led_npending >= LED_MAX_PENDING) {
		struct led_request *old = list_first_entry(&led_pending, struct led_request, list);
		ubus_abort_request(led_ctx, &old->req);
		led_request_release(old);
	}
	struct led_request *r = calloc(1, sizeof(*r));
	if (!r)
		return -1;

	blob_buf_init(&led_buf, 0);
	blobmsg_add_u32(&led_buf, "led", (uint32_t)led);
	blobmsg_add_u32(&led_buf, "state", (uint32_t)state);
	blobmsg_add_u32(&led_buf, "delay_on", (uint32_t)delay_on);
	blobmsg_add_u32(&led_buf, "delay_off", (uint32_t)delay_off);
	if (ubus_invoke_async(led_ctx, led_id, "send_delay", led_buf.head, &r->req) != 0) {
		free(r);
		return -1;
	}
	r->req.complete_cb = led_request_done;
	ubus_complete_request_async(led_ctx, &r->req);
	list_add_tail(&r->list, &led_pending);
	led_npending++;
	return 0;
}
