// Compiled as strict C++20 (no GNU extensions): the method and type macros
// and the bus records must take in-order designated initialisers there too.
#include <libubus.h>

namespace
{

int handler(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) noexcept
{
	return 0;
}

const blobmsg_policy policy[] = {{.name = "id", .type = BLOBMSG_TYPE_INT32}};
const ubus_method methods[] = {
        UBUS_METHOD("a", handler, policy),
        UBUS_METHOD_NOARG("b", handler),
        UBUS_METHOD_MASK("c", handler, policy, 1),
        UBUS_METHOD_TAG("d", handler, policy, UBUS_TAG_STATUS),
        UBUS_METHOD_TAG_NOARG("e", handler, UBUS_TAG_ADMIN),
};
ubus_object_type type = UBUS_OBJECT_TYPE("t", methods);

} // namespace

ubus_object lv_cxx20_object = {
        .avl = {},
        .name = "x",
        .id = 0,
        .path = nullptr,
        .type = &type,
        .subscribe_cb = nullptr,
        .has_subscribers = false,
        .methods = methods,
        .n_methods = ARRAY_SIZE(methods),
};
ubus_event_handler lv_cxx20_event = {.obj = {}, .cb = nullptr};
ubus_subscriber lv_cxx20_subscriber = {
        .list = {}, .obj = {}, .cb = nullptr, .remove_cb = nullptr, .new_obj_cb = nullptr};
