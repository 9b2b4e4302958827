/* The yardstick for linkvane's idle memory: the smallest resident daemon on
 * the same libraries, one bus object with one method, nothing else. */
#include <libubus.h>

static struct blob_buf reply;

static int minimal_get(struct ubus_context *ctx, struct ubus_object *obj,
                       struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
	(void)obj;
	(void)method;
	(void)msg;
	blob_buf_init(&reply, 0);
	blobmsg_add_u32(&reply, "status", 1);
	return ubus_send_reply(ctx, req, reply.head);
}

static const struct ubus_method minimal_methods[] = {
        UBUS_METHOD_NOARG("get", minimal_get),
};
static struct ubus_object_type minimal_type = UBUS_OBJECT_TYPE("minimal", minimal_methods);
static struct ubus_object minimal_object = {
        .name = "minimal",
        .type = &minimal_type,
        .methods = minimal_methods,
        .n_methods = ARRAY_SIZE(minimal_methods),
};

int main(int argc, char **argv)
{
	struct ubus_context *ctx;

	if (uloop_init() != 0)
		return 1;
	ctx = ubus_connect(argc > 1 ? argv[1] : NULL);
	if (!ctx)
		return 1;
	ubus_add_uloop(ctx);
	if (ubus_add_object(ctx, &minimal_object) != 0)
		return 1;
	uloop_run();
	ubus_free(ctx);
	uloop_done();
	return 0;
}
