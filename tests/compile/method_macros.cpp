/* The bus method and policy macros and the designated initialisers callers
 * write, from plain C++20 with all warnings as errors. */
#include <libubus.h>

namespace
{

enum { ARG_NAME, ARG_LEVEL, __ARG_MAX };
/* in enum order: C++ has no array designators */
const struct blobmsg_policy policy[__ARG_MAX] = {
        {.name = "name", .type = BLOBMSG_TYPE_STRING},
        {.name = "level", .type = BLOBMSG_TYPE_INT32},
};

int handler(struct ubus_context *, struct ubus_object *, struct ubus_request_data *, const char *,
            struct blob_attr *)
{
	return 0;
}

const struct ubus_method methods[] = {
        UBUS_METHOD("set", handler, policy),
        UBUS_METHOD_NOARG("get", handler),
};

struct ubus_object_type type = UBUS_OBJECT_TYPE("test", methods);

struct ubus_object object = {
        .name = "test",
        .type = &type,
        .methods = methods,
        .n_methods = ARRAY_SIZE(methods),
};

} // namespace

void *header_check_anchor();
void *header_check_anchor()
{
	return &object;
}
