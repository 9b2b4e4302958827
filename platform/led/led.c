/* LED requests as asynchronous bus calls on the object "led". Whoever drives
 * the LEDs (the lab's viewer, a test) provides that object; without it the
 * requests are dropped. The daemon never waits for an answer. */

#include <led.h>

#include <stdlib.h>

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

int led_set_ubus(struct ubus_context *ctx)
{
	if (ctx != led_ctx)
		led_drop_pending();
	led_ctx = ctx;
	return 0;
}

int led_send_delay(int led, int state, int delay_on, int delay_off)
{
	uint32_t id;

	if (!led_ctx || ubus_lookup_id(led_ctx, "led", &id) != 0)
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
	if (ubus_invoke_async(led_ctx, id, "send_delay", led_buf.head, &r->req) != 0) {
		free(r);
		return -1;
	}
	r->req.complete_cb = led_request_done;
	ubus_complete_request_async(led_ctx, &r->req);
	list_add_tail(&r->list, &led_pending);
	led_npending++;
	return 0;
}
