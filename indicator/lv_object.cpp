/* The bus object "lv": the connectivity state, a dump of the Indicator's
 * inputs, an immediate detection and the debug-log switch. */

#include <libubus.h>
extern "C" {
#include <libubox/blobmsg.h>
}

#include "core/bus_context.h"
#include "core/container_of.h"
#include "core/log.h"
#include "indicator/indicator.h"
#include "indicator/indicator_inputs.h"
#include "mesh/devlist.h"

namespace
{

// The object name callers use on the bus; init_ubus also puts it in its log messages.
constexpr const char *k_object_name = "lv";
constexpr const char *k_link_event = "network.device.link";

indicator *owner_of(struct ubus_object *obj)
{
	// The bus hands a handler only the ubus_object pointer. As the object is embedded in the
	// Indicator, subtracting the member's offset gives the owner, so these handlers must only
	// serve an object embedded that way.
	return LV_CONTAINER_OF(obj, indicator, object);
}

int check_cb(struct ubus_context *, struct ubus_object *obj, struct ubus_request_data *,
             const char *, struct blob_attr *) noexcept
{
	struct detector *dt = owner_of(obj)->active_detector;
	// Without an active detector there is nothing to run, and the caller still gets OK.
	// update_detection leaves the pointer null when the detector kind it chose does not exist.
	if (!dt)
		return UBUS_STATUS_OK;
	if (detector_call_detect(dt) != 0)
		return UBUS_STATUS_UNKNOWN_ERROR;
	return UBUS_STATUS_OK;
}

int get_cb(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
           const char *, struct blob_attr *) noexcept
{
	const indicator *ind = owner_of(obj);
	// The buffer is a global shared with other replies. Initialising it drops the previous
	// content, and the reply must be sent before anything else fills it again.
	blob_buf_init(&g_blob_buf, 0);
	blobmsg_add_u32(&g_blob_buf, "status", ind->conn);
	blobmsg_add_string(&g_blob_buf, "desc", conn_name(ind->conn));
	(void)ubus_send_reply(ctx, req, g_blob_buf.head);
	return UBUS_STATUS_OK;
}

int debug_cb(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
             const char *, struct blob_attr *) noexcept
{
	const indicator *ind = owner_of(obj);
	blob_buf_init(&g_blob_buf, 0);
	blobmsg_add_u32(&g_blob_buf, "BState", static_cast<uint32_t>(ind->binding));
	blobmsg_add_string(&g_blob_buf, "Mode", node_mode_name(ind->mode));
	blobmsg_add_string(&g_blob_buf, "Net type", node_role_name(ind->net_type));
	blobmsg_add_string(&g_blob_buf, "Role", node_role_name(ind->role));
	blobmsg_add_u32(&g_blob_buf, "Link", ind->link);
	// Conn is an array of two elements, the raw state bits and then their name. Array elements
	// carry no name, hence the null names.
	void *conn = blobmsg_open_array(&g_blob_buf, "Conn");
	blobmsg_add_u32(&g_blob_buf, nullptr, ind->conn);
	blobmsg_add_string(&g_blob_buf, nullptr, conn_name(ind->conn));
	blobmsg_close_array(&g_blob_buf, conn);
	void *devices = blobmsg_open_table(&g_blob_buf, "Devices");
	// Satellites have no device list, and an AP may still be waiting for its retry. Devices then
	// stays an empty table, so the reply keeps its shape.
	if (ind->devlist)
		devlist_dump(ind->devlist, &g_blob_buf);
	blobmsg_close_table(&g_blob_buf, devices);
	(void)ubus_send_reply(ctx, req, g_blob_buf.head);
	return UBUS_STATUS_OK;
}

int log_toggle_cb(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
                  const char *, struct blob_attr *) noexcept
{
	// The toggle's result becomes the call's bus status, so a non-zero value would reach the
	// caller as an error.
	return lv_log_toggle();
}

// "log" and "log.toggle" share one handler, so either name flips the switch. The table must
// outlive the registration, since the object keeps a pointer to it.
const struct ubus_method k_methods[] = {
        UBUS_METHOD_NOARG("check", check_cb),           UBUS_METHOD_NOARG("get", get_cb),
        UBUS_METHOD_NOARG("debug", debug_cb),           UBUS_METHOD_NOARG("log", log_toggle_cb),
        UBUS_METHOD_NOARG("log.toggle", log_toggle_cb),
};

/* the library keeps the type's id in it */
struct ubus_object_type g_lv_type = UBUS_OBJECT_TYPE("lv", k_methods);

} // namespace

int init_ubus(struct indicator *ind)
{
	ind->object.name = k_object_name;
	ind->object.type = &g_lv_type;
	ind->object.methods = k_methods;
	ind->object.n_methods = static_cast<int>(ARRAY_SIZE(k_methods));

	/* The Indicator alone publishes "lv". An object whose removal failed
	 * while the bus was gone is still in the context, and the reconnection
	 * put it back: take that copy down before adding it (adding it twice
	 * would corrupt the context). */
	int r = 0;
	if (ind->object.id != 0)
		r = ubus_remove_object(ind->ctx, &ind->object);
	if (r == 0)
		r = ubus_add_object(ind->ctx, &ind->object);
	if (r != 0) {
		LV_ERR("Failed to add ubus object '%s': %s", k_object_name, ubus_strerror(r));
		return -1;
	}
	LV_DBG("init_ubus", "Ubus object '%s' added", k_object_name);
	(void)diag_add_object(ind); /* a failure leaves "lv" as it is */

	ind->link_event.cb = link_event_cb;
	if (ubus_register_event_handler(ind->ctx, &ind->link_event, k_link_event) != 0) {
		LV_ERR("Failed to register %s event handler", k_link_event);
		return -1;
	}
	LV_DBG("init_ubus", "%s event handler registered", k_link_event);
	return 0;
}
