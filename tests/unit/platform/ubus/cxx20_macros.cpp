// Compiled as strict C++20 (no GNU extensions): the method and type macros
// and the bus records must take in-order designated initialisers there too.
#include <libubus.h>

namespace
{

// noexcept is part of the function type since C++17, so this also checks that the macros and the
// handler pointer accept such a function.
int handler(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) noexcept
{
	return 0;
}

const blobmsg_policy policy[] = {{.name = "id", .type = BLOBMSG_TYPE_INT32}};
// Each macro form appears once, with and without a policy, mask or tag. The policy is passed as a
// real array, not a pointer, so its length can be taken from it.
const ubus_method methods[] = {
        UBUS_METHOD("a", handler, policy),
        UBUS_METHOD_NOARG("b", handler),
        UBUS_METHOD_MASK("c", handler, policy, 1),
        UBUS_METHOD_TAG("d", handler, policy, UBUS_TAG_STATUS),
        UBUS_METHOD_TAG_NOARG("e", handler, UBUS_TAG_ADMIN),
};
// Not const, because the library stores the id the daemon assigns in the type.
ubus_object_type type = UBUS_OBJECT_TYPE("t", methods);

} // namespace

// C++20 accepts designators only in declaration order, so moving a listed field in the struct
// stops this from compiling. External linkage keeps the compiler from reporting the object as
// unused.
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
// The same order check for the event record, with its embedded object left empty.
ubus_event_handler lv_cxx20_event = {.obj = {}, .cb = nullptr};
// Lists the callbacks in declaration order too; swapping two of them in the header breaks the
// build here.
ubus_subscriber lv_cxx20_subscriber = {
        .list = {}, .obj = {}, .cb = nullptr, .remove_cb = nullptr, .new_obj_cb = nullptr};

namespace
{

// Members callers of the platform's header reach by name, all present here.
[[maybe_unused]] void members(ubus_context *ctx, ubus_request *req, ubus_request_data *rd,
                              ubus_object_data *od, ubus_notify_request *nr)
{
	(void)ctx->sock.fd, (void)ctx->connection_lost, (void)ctx->local_id, (void)ctx->monitor_cb,
	        (void)ctx->request_seq, (void)ctx->objects, (void)ctx->requests, (void)ctx->pending,
	        (void)ctx->pending_timer, (void)ctx->stack_depth, (void)ctx->cancel_poll,
	        (void)ctx->msgbuf, (void)ctx->auto_subscribers, (void)ctx->request_handler;
	(void)req->data_cb, (void)req->complete_cb, (void)req->fd_cb, (void)req->priv,
	        (void)req->raw_data_cb, (void)req->status_code, (void)req->status_msg,
	        (void)req->peer, (void)req->seq, (void)req->ctx, (void)req->fd, (void)req->list,
	        (void)req->pending, (void)req->blocked, (void)req->cancelled, (void)req->notify;
	(void)rd->object, (void)rd->peer, (void)rd->seq, (void)rd->acl.user, (void)rd->acl.group,
	        (void)rd->acl.object, (void)rd->deferred, (void)rd->fd, (void)rd->req_fd;
	(void)od->id, (void)od->type_id, (void)od->path, (void)od->signature;
	(void)nr->req, (void)nr->status_cb, (void)nr->complete_cb, (void)nr->data_cb,
	        (void)nr->pending, (void)nr->id[0];
}

} // namespace
