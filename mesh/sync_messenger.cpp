#include "mesh/sync_messenger.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <time.h>

extern "C" {
#include <libubox/blobmsg.h>
}

#include "core/bus_context.h"
#include "core/container_of.h"
#include "core/log.h"
#include "sysinfo/devid.h"
#include "sysinfo/find_attr.h"

int g_stale_events;

namespace
{

constexpr const char *k_object_name = "lv.inet";
constexpr const char *k_sync_object = "sync";
constexpr int k_stale_events_max = 3;

/* One call of "sync" under way. The bus library holds req until the call
 * ends (complete_cb) or is aborted; the record is released in both cases. */
struct sync_call {
	struct ubus_request req;
	struct uloop_timeout timer; /* gives the call up */
	struct list_head link;      /* in sync_messenger::requests */
	const char *method;         /* "send" or "request" */
	bool broadcast;             /* its outcome goes to notify_done */
	bool answered;              /* the answer handler saw data */
};

static_assert(std::is_standard_layout_v<sync_call>);

sync_messenger *of(struct messenger *m)
{
	return LV_CONTAINER_OF(m, sync_messenger, head);
}

sync_messenger *messenger_of_call(struct ubus_request *req)
{
	return static_cast<sync_messenger *>(req->priv);
}

void release_call(sync_call *call)
{
	uloop_timeout_cancel(&call->timer);
	list_del(&call->link);
	delete call;
}

/* A failed broadcast is reported from the loop, never from inside the
 * notify_inet that caused it. */
void report_failed_notify(sync_messenger *msger)
{
	msger->failed_notifies++;
	uloop_timeout_set(&msger->notify_fail_timer, 0);
}

void notify_fail_timeout_cb(struct uloop_timeout *t) noexcept
{
	sync_messenger *msger = LV_CONTAINER_OF(t, sync_messenger, notify_fail_timer);
	for (; msger->failed_notifies > 0; msger->failed_notifies--)
		if (msger->head.notify_done)
			msger->head.notify_done(msger->head.owner, 2);
}

void call_complete_cb(struct ubus_request *req, int status) noexcept
{
	sync_call *call = LV_CONTAINER_OF(req, sync_call, req);
	sync_messenger *msger = messenger_of_call(req);
	/* a broadcast refused with a bare status never gets a resend otherwise */
	if (call->broadcast && !call->answered && status != UBUS_STATUS_OK &&
	    msger->head.notify_done)
		msger->head.notify_done(msger->head.owner, 2);
	release_call(call);
}

void call_timeout_cb(struct uloop_timeout *t) noexcept
{
	sync_call *call = LV_CONTAINER_OF(t, sync_call, timer);
	sync_messenger *msger = messenger_of_call(&call->req);
	LV_WARN_T("invoke_sync", "No answer to sync.%s in %d ms, given up", call->method,
	          SYNC_REQUEST_TIMEOUT_MS);
	ubus_abort_request(msger->bus_ctx, &call->req);
	bool failed_broadcast = call->broadcast && !call->answered;
	release_call(call);
	if (failed_broadcast && msger->head.notify_done)
		msger->head.notify_done(msger->head.owner, 2);
}

/* The message for "sync", in g_blob_buf. */
void build_message(const char *opcode, const char *target, const char *role_name)
{
	blob_buf_init(&g_blob_buf, 0);
	blobmsg_add_u8(&g_blob_buf, "include_myself", 0);
	blobmsg_add_string(&g_blob_buf, "opcode", opcode);
	void *data = blobmsg_open_table(&g_blob_buf, "data");
	void *params = blobmsg_open_table(&g_blob_buf, "params");
	if (const char *devid = util_get_devid()) {
		LV_DBG("invoke_sync_request", "src_id=%s", lv_log_escape(devid).text);
		blobmsg_add_string(&g_blob_buf, "src_id", devid);
	}
	add_sent_at(&g_blob_buf);
	blobmsg_close_table(&g_blob_buf, params);
	blobmsg_close_table(&g_blob_buf, data);
	if (target)
		blobmsg_add_string(&g_blob_buf, "target_id", target);
	else
		blobmsg_add_string(&g_blob_buf, "target_type", role_name);
}

void sync_notify_inet_cb(struct ubus_request *req, int, struct blob_attr *msg) noexcept;

/* Sends one message; false when it could not be handed to the bus. */
bool invoke_sync(sync_messenger *msger, const char *opcode, const char *target,
                 const char *role_name, ubus_data_handler_t handler, bool broadcast)
{
	const char *method = handler ? "request" : "send";
	auto *call = new (std::nothrow) sync_call{};
	if (!call) {
		LV_ERR_T("invoke_sync", "Failed to allocate new request: %s", strerror(ENOMEM));
		return false;
	}
	/* Looked up before the message is built: other answers are dispatched
	 * during this synchronous call, and one of them may rebuild g_blob_buf. */
	uint32_t id = 0;
	if (ubus_lookup_id(msger->bus_ctx, k_sync_object, &id) != 0) {
		LV_ERR("Ubus object sync not found");
		delete call;
		return false;
	}
	build_message(opcode, target, role_name);
	if (ubus_invoke_async(msger->bus_ctx, id, method, g_blob_buf.head, &call->req) != 0) {
		delete call;
		return false;
	}
	call->req.data_cb = handler;
	call->req.complete_cb = call_complete_cb;
	call->req.priv = msger;
	call->method = method;
	call->broadcast = broadcast;
	call->timer.cb = call_timeout_cb;
	list_add_tail(&call->link, &msger->requests);
	ubus_complete_request_async(msger->bus_ctx, &call->req);
	uloop_timeout_set(&call->timer, SYNC_REQUEST_TIMEOUT_MS);
	LV_DBG("invoke_sync", "Invoked sync.%s", method);
	return true;
}

int invoke_sync_request(sync_messenger *msger, const char *opcode, const char *target,
                        const char *role_name, ubus_data_handler_t handler)
{
	bool broadcast = handler == sync_notify_inet_cb;
	if (!invoke_sync(msger, opcode, target, role_name, handler, broadcast) && broadcast)
		report_failed_notify(msger);
	LV_DBG("invoke_sync_request", "To sync-svr: %s %s %s", opcode, lv_log_escape(target).text,
	       role_name);
	return 0;
}

enum { NOTIFY_SUCCESS, NOTIFY_TOTAL, NOTIFY_ERRMSG, NOTIFY_MAX };
const struct blobmsg_policy k_notify_answer_policy[] = {
        {.name = "success", .type = BLOBMSG_TYPE_INT32},
        {.name = "total", .type = BLOBMSG_TYPE_INT32},
        {.name = "errmsg", .type = BLOBMSG_TYPE_STRING},
};
static_assert(std::size(k_notify_answer_policy) == NOTIFY_MAX);

void sync_notify_inet_cb(struct ubus_request *req, int, struct blob_attr *msg) noexcept
{
	LV_CONTAINER_OF(req, sync_call, req)->answered = true;
	sync_messenger *msger = messenger_of_call(req);
	if (!msger->head.notify_done || !msg)
		return;
	struct blob_attr *tb[NOTIFY_MAX] = {};
	(void)blobmsg_parse(k_notify_answer_policy, NOTIFY_MAX, tb, blob_data(msg),
	                    static_cast<unsigned int>(blob_len(msg)));
	msger->head.notify_done(msger->head.owner, tb[NOTIFY_ERRMSG] ? 2 : 0);
}

enum { ANSWER_CONN, ANSWER_SENT_AT, ANSWER_MAX };
const struct blobmsg_policy k_inet_answer_policy[] = {
        {.name = "conn", .type = BLOBMSG_TYPE_INT32},
        {.name = "sent_at", .type = BLOBMSG_TYPE_ARRAY},
};
static_assert(std::size(k_inet_answer_policy) == ANSWER_MAX);

void request_done(sync_messenger *msger, int code)
{
	if (msger->head.request_done)
		msger->head.request_done(msger->head.owner, code);
}

void inet_request_cb(struct ubus_request *req, int, struct blob_attr *msg) noexcept
{
	LV_CONTAINER_OF(req, sync_call, req)->answered = true;
	sync_messenger *msger = messenger_of_call(req);
	struct blob_attr *result =
	        util_find_attr(msg, BLOBMSG_TYPE_TABLE, "data", "result", nullptr);
	if (!result) {
		LV_ERR("Invalid response");
		request_done(msger, 2);
		return;
	}
	LV_DBG("inet_request_cb", "Received inet response");
	struct blob_attr *tb[ANSWER_MAX] = {};
	(void)blobmsg_parse(k_inet_answer_policy, ANSWER_MAX, tb, blobmsg_data(result),
	                    static_cast<unsigned int>(blobmsg_data_len(result)));
	if (!tb[ANSWER_CONN]) {
		LV_ERR("Attr conn not found");
		request_done(msger, 2);
		return;
	}
	int64_t sec = 0;
	int64_t nsec = 0;
	if (tb[ANSWER_SENT_AT] && parse_sent_at(tb[ANSWER_SENT_AT], &sec, &nsec)) {
		msger->last_sent_at[0] = sec;
		msger->last_sent_at[1] = nsec;
		LV_DBG("inet_request_cb", "Response %ld.%ld", static_cast<long>(sec),
		       static_cast<long>(nsec));
	}
	if (msger->head.set_inet)
		msger->head.set_inet(msger->head.owner,
		                     (blobmsg_get_u32(tb[ANSWER_CONN]) & 1) == 0);
	request_done(msger, 0);
}

bool is_ap_role(node_role role)
{
	return role == ROLE_AP || role == ROLE_FAP;
}

/* Takes a peer timestamp: true when the event is to be acted on. */
bool take_sent_at(sync_messenger *msger, int64_t sec, int64_t nsec)
{
	bool newer = sec > msger->last_sent_at[0] ||
	             (sec == msger->last_sent_at[0] && nsec > msger->last_sent_at[1]);
	if (!newer && g_stale_events < k_stale_events_max) {
		/* up to three stale events in a row are refused; the fourth is
		 * the new reference, so a peer whose clock went back recovers */
		g_stale_events++;
		return false;
	}
	msger->last_sent_at[0] = sec;
	msger->last_sent_at[1] = nsec;
	return true;
}

int handle_net_change(struct ubus_context *, struct ubus_object *obj, struct ubus_request_data *,
                      const char *method, struct blob_attr *msg) noexcept
{
	if (!method)
		return UBUS_STATUS_INVALID_ARGUMENT;
	sync_messenger *msger = LV_CONTAINER_OF(obj, sync_messenger, object);
	if (is_ap_role(msger->role)) {
		LV_WARN("%s received inet change event", node_role_name(msger->role));
		return UBUS_STATUS_OK;
	}
	struct blob_attr *sent_at = util_find_attr(msg, BLOBMSG_TYPE_ARRAY, "sent_at", nullptr);
	int64_t sec = 0;
	int64_t nsec = 0;
	if (sent_at && parse_sent_at(sent_at, &sec, &nsec)) {
		LV_DBG("handle_net_change", "Event %ld.%ld", static_cast<long>(sec),
		       static_cast<long>(nsec));
		if (!take_sent_at(msger, sec, nsec))
			return UBUS_STATUS_INVALID_ARGUMENT;
	}
	g_stale_events = 0;
	LV_INFO("Event: inet.%s", method);
	if (strlen(method) < 2)
		return UBUS_STATUS_METHOD_NOT_FOUND;
	if (!msger->head.set_inet)
		return UBUS_STATUS_OK;
	switch (method[0]) {
	case 'u':
		msger->head.set_inet(msger->head.owner, true);
		return UBUS_STATUS_OK;
	case 'd':
		msger->head.set_inet(msger->head.owner, false);
		return UBUS_STATUS_OK;
	default:
		return UBUS_STATUS_METHOD_NOT_FOUND;
	}
}

int handle_inet_request(struct ubus_context *ctx, struct ubus_object *obj,
                        struct ubus_request_data *req, const char *method,
                        struct blob_attr *) noexcept
{
	sync_messenger *msger = LV_CONTAINER_OF(obj, sync_messenger, object);
	if (!is_ap_role(msger->role)) {
		LV_WARN("%s received inet request event", node_role_name(msger->role));
		return UBUS_STATUS_NO_DATA;
	}
	LV_INFO("Event: inet.%s", method ? method : "request");
	blob_buf_init(&g_blob_buf, 0);
	if (msger->head.get_inet)
		blobmsg_add_u32(&g_blob_buf, "conn",
		                msger->head.get_inet(msger->head.owner) ? 0 : 1);
	add_sent_at(&g_blob_buf);
	(void)ubus_send_reply(ctx, req, g_blob_buf.head);
	return UBUS_STATUS_OK;
}

/* Published with the object only; no handler checks a message against it. */
const struct blobmsg_policy k_request_policy[] = {
        {.name = "src_id", .type = BLOBMSG_TYPE_STRING},
};

const struct ubus_method k_methods[] = {
        UBUS_METHOD_NOARG("up", handle_net_change),
        UBUS_METHOD_NOARG("down", handle_net_change),
        UBUS_METHOD("request", handle_inet_request, k_request_policy),
};

int sync_messenger_start(struct messenger *m, node_role role)
{
	sync_messenger *msger = of(m);
	msger->role = role;
	LV_DBG("start", "SYNC_MESSENGER started: %s", node_role_name(role));
	return 0;
}

/* "lv.inet" stays and keeps answering with the role last set. */
int sync_messenger_stop(struct messenger *)
{
	return 0;
}

} // namespace

void add_sent_at(struct blob_buf *buf)
{
	struct timespec ts = {};
	if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
		ts = {};
	void *array = blobmsg_open_array(buf, "sent_at");
	blobmsg_add_u32(buf, "NULL", static_cast<uint32_t>(ts.tv_sec));
	blobmsg_add_u32(buf, "NULL", static_cast<uint32_t>(ts.tv_nsec));
	blobmsg_close_array(buf, array);
}

bool parse_sent_at(struct blob_attr *array, int64_t *sec, int64_t *nsec)
{
	uint32_t v[2] = {};
	size_t n = 0;
	struct blob_attr *cur;
	size_t rem;
	blobmsg_for_each_attr(cur, array, rem)
	{
		if (n == 2 || blobmsg_type(cur) != BLOBMSG_TYPE_INT32 ||
		    blobmsg_data_len(cur) < sizeof(uint32_t))
			return false;
		v[n++] = blobmsg_get_u32(cur);
	}
	if (n != 2)
		return false;
	*sec = v[0];
	*nsec = v[1];
	return true;
}

LV_EXPORT struct sync_messenger *sync_messenger_alloc(struct ubus_context *ctx)
{
	auto *msger = new (std::nothrow) sync_messenger{};
	if (!msger) {
		LV_ERR_T("sync_messenger_alloc", "Failed to allocate SYNC_MESSENGER: %s",
		         strerror(ENOMEM));
		return nullptr;
	}
	INIT_LIST_HEAD(&msger->requests);
	msger->notify_fail_timer.cb = notify_fail_timeout_cb;
	/* a type of its own: the bus keeps the type's id in it, per connection */
	msger->object_type = UBUS_OBJECT_TYPE(k_object_name, k_methods);
	msger->object.name = k_object_name;
	msger->object.type = &msger->object_type;
	msger->object.methods = k_methods;
	msger->object.n_methods = static_cast<int>(std::size(k_methods));
	msger->bus_ctx = ctx;
	int r = ubus_add_object(ctx, &msger->object);
	if (r != 0) {
		LV_ERR("Failed to add ubus object '%s': %s", k_object_name, ubus_strerror(r));
		delete msger;
		return nullptr;
	}
	msger->head = {
	        .owner = nullptr,
	        .get_inet = nullptr,
	        .set_inet = nullptr,
	        .request_done = nullptr,
	        .notify_done = nullptr,
	        .start = sync_messenger_start,
	        .stop = sync_messenger_stop,
	        .request_inet = sync_request_inet,
	        .notify_inet = sync_notify_inet,
	};
	msger->role = ROLE_UNKNOWN;
	LV_DBG("sync_messenger_alloc", "SYNC_MESSENGER allocated");
	return msger;
}

LV_EXPORT void sync_messenger_free(struct sync_messenger *msger)
{
	if (!msger)
		return;
	if (msger->object.id != 0)
		(void)ubus_remove_object(msger->bus_ctx, &msger->object);
	/* calls of a closed connection have ended already; these are the ones
	 * a loop that stopped left behind */
	while (!list_empty(&msger->requests)) {
		sync_call *call = list_first_entry(&msger->requests, sync_call, link);
		ubus_abort_request(msger->bus_ctx, &call->req);
		release_call(call);
	}
	uloop_timeout_cancel(&msger->notify_fail_timer);
	delete msger;
}

LV_EXPORT int sync_request_inet(struct messenger *m)
{
	LV_DBG("sync_request_inet", "Requesting inet status...");
	return invoke_sync_request(of(m), SYNC_OP_INET_REQUEST, nullptr, "AP", inet_request_cb);
}

LV_EXPORT int sync_notify_inet(struct messenger *m, bool online, const char *target)
{
	LV_DBG("sync_notify_inet", "Notifying inet status...");
	return invoke_sync_request(of(m), online ? SYNC_OP_INET_UP : SYNC_OP_INET_DOWN, target,
	                           "RE", target ? nullptr : sync_notify_inet_cb);
}
