#include "mesh/sync_messenger.h"

#include <cerrno>
#include <cstring>
#include <new>

extern "C" {
#include <libubox/blobmsg.h>
}

#include "core/bus_context.h"
#include "core/container_of.h"
#include "core/log.h"
#include "mesh/sync_message.h"
#include "sysinfo/devid.h"

int g_stale_events;

namespace
{

constexpr const char *k_object_name = "lv.inet";
constexpr const char *k_sync_object = "sync";
constexpr int k_stale_events_max = 3;

/* The three kinds of call of "sync": what method carries them, which
 * handler reads the answer, and where a failure is reported. */
enum class call_kind {
	send,      /* a notification of one named node: "send", no answer read */
	broadcast, /* a notification of all satellites: "request", notify_done */
	request,   /* the Internet-state request: "request", set_inet/request_done */
};

/* One call of "sync" under way. The bus library holds req until the call
 * ends (complete_cb) or is aborted; the record is released in both cases. */
struct sync_call {
	struct ubus_request req;
	struct uloop_timeout timer; /* gives the call up */
	struct list_head link;      /* in sync_messenger::requests */
	const char *method;         /* "send" or "request" */
	call_kind kind;
	bool answered; /* the answer handler saw data */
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

void notify_done(sync_messenger *msger, int code)
{
	if (msger->head.notify_done)
		msger->head.notify_done(msger->head.owner, code);
}

void request_done(sync_messenger *msger, int code)
{
	if (msger->head.request_done)
		msger->head.request_done(msger->head.owner, code);
}

/* A call that failed without an answer: the owner tries again on a 2. */
void report_failure(sync_messenger *msger, call_kind kind)
{
	if (kind == call_kind::broadcast)
		notify_done(msger, 2);
	else if (kind == call_kind::request)
		request_done(msger, 2);
}

/* A call that could not be handed to the bus is reported from the loop,
 * never from inside the notify_inet or request_inet that made it. */
void report_failed_send(sync_messenger *msger, call_kind kind)
{
	if (kind == call_kind::broadcast)
		msger->failed_notifies++;
	else if (kind == call_kind::request)
		msger->failed_requests++;
	else
		return;
	uloop_timeout_set(&msger->send_fail_timer, 0);
}

void send_fail_timeout_cb(struct uloop_timeout *t) noexcept
{
	sync_messenger *msger = LV_CONTAINER_OF(t, sync_messenger, send_fail_timer);
	for (; msger->failed_notifies > 0; msger->failed_notifies--)
		notify_done(msger, 2);
	for (; msger->failed_requests > 0; msger->failed_requests--)
		request_done(msger, 2);
}

void call_complete_cb(struct ubus_request *req, int status) noexcept
{
	sync_call *call = LV_CONTAINER_OF(req, sync_call, req);
	sync_messenger *msger = messenger_of_call(req);
	/* refused with a bare status: without a report nobody tries again */
	bool failed = !call->answered && status != UBUS_STATUS_OK;
	call_kind kind = call->kind;
	release_call(call);
	if (failed)
		report_failure(msger, kind);
}

void call_timeout_cb(struct uloop_timeout *t) noexcept
{
	sync_call *call = LV_CONTAINER_OF(t, sync_call, timer);
	sync_messenger *msger = messenger_of_call(&call->req);
	LV_WARN_T("invoke_sync", "No answer to sync.%s in %d ms, given up", call->method,
	          SYNC_REQUEST_TIMEOUT_MS);
	ubus_abort_request(msger->bus_ctx, &call->req);
	bool failed = !call->answered;
	call_kind kind = call->kind;
	release_call(call);
	if (failed)
		report_failure(msger, kind);
}

/* The sync daemon's object; a missing one is logged once while it stays
 * missing, and once more when it is back. */
bool lookup_sync(sync_messenger *msger, uint32_t *id)
{
	if (ubus_lookup_id(msger->bus_ctx, k_sync_object, id) != 0) {
		if (msger->sync_missing++ == 0)
			LV_ERR("Ubus object sync not found");
		else
			LV_DBG("invoke_sync", "Ubus object sync still not found (%d calls)",
			       msger->sync_missing);
		return false;
	}
	if (msger->sync_missing > 0) {
		LV_NOTE("Ubus object sync found again after %d failed calls", msger->sync_missing);
		msger->sync_missing = 0;
	}
	return true;
}

void sync_notify_inet_cb(struct ubus_request *req, int, struct blob_attr *msg) noexcept;
void inet_request_cb(struct ubus_request *req, int, struct blob_attr *msg) noexcept;

/* Hands one message to "sync"; false when it could not be handed to the bus. */
bool invoke_sync(sync_messenger *msger, call_kind kind, const char *opcode, const char *target,
                 const char *role_name)
{
	const char *method = kind == call_kind::send ? "send" : "request";
	ubus_data_handler_t handler = nullptr;
	if (kind == call_kind::broadcast)
		handler = sync_notify_inet_cb;
	else if (kind == call_kind::request)
		handler = inet_request_cb;
	auto *call = new (std::nothrow) sync_call{};
	if (!call) {
		LV_ERR_T("invoke_sync", "Failed to allocate new request: %s", strerror(ENOMEM));
		return false;
	}
	/* Looked up before the message is built: other answers are dispatched
	 * during this synchronous call, and one of them may rebuild g_blob_buf. */
	uint32_t id = 0;
	if (!lookup_sync(msger, &id)) {
		delete call;
		return false;
	}
	const char *devid = util_get_devid();
	if (devid)
		LV_DBG("invoke_sync_request", "src_id=%s", lv_log_escape(devid).text);
	sync_build_message(&g_blob_buf, opcode, devid, target, role_name);
	if (ubus_invoke_async(msger->bus_ctx, id, method, g_blob_buf.head, &call->req) != 0) {
		delete call;
		return false;
	}
	call->req.data_cb = handler;
	call->req.complete_cb = call_complete_cb;
	call->req.priv = msger;
	call->method = method;
	call->kind = kind;
	call->timer.cb = call_timeout_cb;
	list_add_tail(&call->link, &msger->requests);
	ubus_complete_request_async(msger->bus_ctx, &call->req);
	uloop_timeout_set(&call->timer, SYNC_REQUEST_TIMEOUT_MS);
	LV_DBG("invoke_sync", "Invoked sync.%s", method);
	return true;
}

/* Sends one call of the kind given; always 0, a failure is reported to the
 * owner from the loop. */
int invoke_sync_kind(sync_messenger *msger, call_kind kind, const char *opcode, const char *target,
                     const char *role_name)
{
	if (!invoke_sync(msger, kind, opcode, target, role_name))
		report_failed_send(msger, kind);
	LV_DBG("invoke_sync_request", "To sync-svr: %s %s %s", opcode, lv_log_escape(target).text,
	       role_name);
	return 0;
}

/* A notification of the node with this device ID. */
int invoke_sync_send(sync_messenger *msger, const char *opcode, const char *target)
{
	return invoke_sync_kind(msger, call_kind::send, opcode, target, "RE");
}

/* A notification of every satellite. */
int invoke_sync_broadcast(sync_messenger *msger, const char *opcode)
{
	return invoke_sync_kind(msger, call_kind::broadcast, opcode, nullptr, "RE");
}

/* The request of the main AP's Internet state. */
int invoke_sync_request(sync_messenger *msger)
{
	return invoke_sync_kind(msger, call_kind::request, SYNC_OP_INET_REQUEST, nullptr, "AP");
}

void sync_notify_inet_cb(struct ubus_request *req, int, struct blob_attr *msg) noexcept
{
	LV_CONTAINER_OF(req, sync_call, req)->answered = true;
	notify_done(messenger_of_call(req), sync_notify_answer_failed(msg) ? 2 : 0);
}

/* Takes a peer timestamp: true when the event or answer is to be acted on. */
bool take_sent_at(sync_messenger *msger, int64_t sec, int64_t nsec)
{
	bool newer = sec > msger->last_sent_at[0] ||
	             (sec == msger->last_sent_at[0] && nsec > msger->last_sent_at[1]);
	if (!newer && g_stale_events < k_stale_events_max) {
		/* up to three stale ones in a row are refused; the fourth is
		 * the new reference, so a peer whose clock went back recovers */
		g_stale_events++;
		return false;
	}
	msger->last_sent_at[0] = sec;
	msger->last_sent_at[1] = nsec;
	return true;
}

void inet_request_cb(struct ubus_request *req, int, struct blob_attr *msg) noexcept
{
	LV_CONTAINER_OF(req, sync_call, req)->answered = true;
	sync_messenger *msger = messenger_of_call(req);
	struct sync_inet_answer answer = sync_read_inet_answer(msg);
	if (!answer.usable) {
		request_done(msger, 2);
		return;
	}
	/* An answer waits in the sync daemon for up to 10 s, or is a resend of
	 * one cached there: older than the last event taken, it is stale like
	 * an event, and counted with them. */
	if (answer.has_sent_at && !take_sent_at(msger, answer.sec, answer.nsec)) {
		LV_DBG("inet_request_cb", "Stale response %ld.%ld", static_cast<long>(answer.sec),
		       static_cast<long>(answer.nsec));
		request_done(msger, 2);
		return;
	}
	g_stale_events = 0;
	if (msger->head.set_inet)
		messenger_deliver(&msger->head, answer.online, MESSENGER_PATH_SYNC);
	request_done(msger, 0);
}

bool is_ap_role(node_role role)
{
	return role == ROLE_AP || role == ROLE_FAP;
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
	int64_t sec = 0;
	int64_t nsec = 0;
	if (sync_read_event_sent_at(msg, &sec, &nsec)) {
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
		messenger_deliver(&msger->head, true, MESSENGER_PATH_SYNC);
		return UBUS_STATUS_OK;
	case 'd':
		messenger_deliver(&msger->head, false, MESSENGER_PATH_SYNC);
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
	/* only the main AP has a state to give: an access point that is not the
	 * main AP answers with an error, so the asker takes the main AP's answer */
	if (msger->role != ROLE_FAP) {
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

LV_EXPORT struct sync_messenger *sync_messenger_alloc(struct ubus_context *ctx)
{
	auto *msger = new (std::nothrow) sync_messenger{};
	if (!msger) {
		LV_ERR_T("sync_messenger_alloc", "Failed to allocate SYNC_MESSENGER: %s",
		         strerror(ENOMEM));
		return nullptr;
	}
	INIT_LIST_HEAD(&msger->requests);
	msger->send_fail_timer.cb = send_fail_timeout_cb;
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
	uloop_timeout_cancel(&msger->send_fail_timer);
	delete msger;
}

LV_EXPORT int sync_request_inet(struct messenger *m)
{
	LV_DBG("sync_request_inet", "Requesting inet status...");
	return invoke_sync_request(of(m));
}

LV_EXPORT int sync_notify_inet(struct messenger *m, bool online, const char *target)
{
	LV_DBG("sync_notify_inet", "Notifying inet status...");
	const char *opcode = online ? SYNC_OP_INET_UP : SYNC_OP_INET_DOWN;
	if (target)
		return invoke_sync_send(of(m), opcode, target);
	return invoke_sync_broadcast(of(m), opcode);
}
