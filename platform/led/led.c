/* LED requests as asynchronous bus calls on the object "led". Whoever drives
 * the LEDs (the lab's viewer, a test) provides that object. The daemon never
 * waits for an answer, and never looks the object up per request: its id is
 * found once per connection and then kept from the bus daemon's object add
 * and remove events. A request made while no driver is known is kept (the
 * last one of each LED) and sent when one appears: the daemon asks for a
 * value once, so a driver that comes late (after a restart of the bus, say)
 * would otherwise show an old state until the next change. */

#include <led.h>

#include <stdlib.h>
#include <string.h>

#include <libubus.h>

static struct ubus_context *led_ctx;
static struct blob_buf led_buf;
static uint32_t led_id; /* 0: no object "led" known */
static struct ubus_event_handler led_watch;

enum { LED_KEPT = 4 }; /* LEDs 0 to 3 keep a request no driver took */
struct led_request {
	bool pending;
	int state, delay_on, delay_off;
};
static struct led_request led_kept[LED_KEPT];

static int led_send(int led, int state, int delay_on, int delay_off);

static void led_send_kept(void)
{
	for (int i = 0; i < LED_KEPT; i++) {
		struct led_request r = led_kept[i];
		if (r.pending && led_send(i, r.state, r.delay_on, r.delay_off) == 0)
			led_kept[i].pending = false;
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
	if (!strcmp(type, "ubus.object.add")) {
		led_id = id;
		led_send_kept();
	} else if (id == led_id) {
		led_id = 0;
	}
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
	else
		led_send_kept();
}

/* True while our handler is one of ctx's objects: the same context again (a
 * reconnection), not a fresh one, which may even sit where a freed one was. */
static bool led_watch_in(struct ubus_context *ctx)
{
	struct ubus_object *obj;

	if (!led_watch.obj.id)
		return false;
	obj = avl_find_element(&ctx->objects, &led_watch.obj.id, obj, avl);
	return obj == &led_watch.obj;
}

/* Nothing here outlives a context: no request in flight is kept (only the
 * values of those no driver took), and the handler's
 * registration belongs to the context it was made in, so a context can be
 * freed by its owner at any time without telling this layer. A context other
 * than the one registered in is never touched. */
int led_set_ubus(struct ubus_context *ctx)
{
	led_ctx = ctx;
	led_id = 0;
	if (!ctx) {
		/* no bus at all: nobody will drive the LEDs for what was kept */
		memset(led_kept, 0, sizeof(led_kept));
		return 0;
	}
	if (!led_watch_in(ctx))
		memset(&led_watch, 0, sizeof(led_watch));
	led_watch_objects(ctx);
	return 0;
}

int led_send_delay(int led, int state, int delay_on, int delay_off)
{
	int r = led_send(led, state, delay_on, delay_off);

	if (led >= 0 && led < LED_KEPT)
		led_kept[led] = (struct led_request){r != 0, state, delay_on, delay_off};
	return r;
}

static int led_send(int led, int state, int delay_on, int delay_off)
{
	struct ubus_request req;

	if (!led_ctx || !led_id)
		return -1;
	blob_buf_init(&led_buf, 0);
	blobmsg_add_u32(&led_buf, "led", (uint32_t)led);
	blobmsg_add_u32(&led_buf, "state", (uint32_t)state);
	blobmsg_add_u32(&led_buf, "delay_on", (uint32_t)delay_on);
	blobmsg_add_u32(&led_buf, "delay_off", (uint32_t)delay_off);
	/* sent, never waited for and not kept: the answer, if one comes, matches
	 * no request and is dropped, so a driver that never answers costs
	 * nothing here */
	if (ubus_invoke_async(led_ctx, led_id, "send_delay", led_buf.head, &req) != 0)
		return -1;
	return 0;
}
