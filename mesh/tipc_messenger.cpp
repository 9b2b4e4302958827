#include "mesh/tipc_messenger.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/container_of.h"
#include "core/log.h"

namespace
{

constexpr uint32_t k_service_instance = 100;

tipc_messenger *of(struct messenger *m)
{
	return LV_CONTAINER_OF(m, tipc_messenger, head);
}

bool is_receiving_role(node_role role)
{
	return role == ROLE_RE || role == ROLE_UNKNOWN;
}

void fill_service(struct tipc_multi_service *service, const char *name, uint32_t type)
{
	snprintf(service->name, sizeof(service->name), "%s", name);
	service->family = TIPC_SERVICE_FAMILY;
	service->addrtype = TIPC_SERVICE_ADDRTYPE;
	service->scope = TIPC_SCOPE_CLUSTER;
	service->type = type;
	service->lower = k_service_instance;
	service->upper = k_service_instance;
}

void publish(struct tipc_multi_service *service)
{
	if (!service->published)
		(void)tipc_multi_service_add(service);
}

void withdraw(struct tipc_multi_service *service)
{
	if (service->published)
		(void)tipc_multi_service_delete(service);
}

void withdraw_services(tipc_messenger *msger)
{
	withdraw(&msger->online_service);
	withdraw(&msger->offline_service);
}

/* False (after its line) when the owner gave no set_inet. */
bool has_set_inet(const tipc_messenger *msger)
{
	if (msger->head.set_inet)
		return true;
	LV_INFO("notified cb is NULL");
	return false;
}

void legacy_request(tipc_messenger *msger)
{
	msger->legacy->head.request_inet(&msger->legacy->head);
}

/* A service is present: it is the state to pass on, and the pair is checked
 * again a little later, in case it is inconsistent then. */
void service_present(tipc_messenger *msger, bool online)
{
	msger->saved_state = online ? TIPC_STATE_ONLINE : TIPC_STATE_OFFLINE;
	messenger_deliver(&msger->head, online, MESSENGER_PATH_TIPC);
	/* not pending reads as -1: a present service starts the check */
	int64_t remaining = uloop_timeout_remaining64(&msger->link_timer);
	if (remaining == 0)
		return;
	uloop_timeout_cancel(&msger->link_timer);
	uloop_timeout_set(&msger->link_timer, TIPC_LINK_CHECK_MS);
}

/* A service was reported present or absent. */
void service_state_changed(tipc_messenger *msger, int state, bool online)
{
	if (!has_set_inet(msger))
		return;
	if (is_service_connected(state)) {
		service_present(msger, online);
		return;
	}
	/* Reports come on changes only: when the other service went away and came
	 * back between two reports, its return was never reported, so the other
	 * service, present now, may not be what was passed on last. */
	const tipc_service_detector &other =
	        online ? msger->offline_detector : msger->online_detector;
	if (is_service_connected(other.state) &&
	    msger->saved_state != (online ? TIPC_STATE_OFFLINE : TIPC_STATE_ONLINE)) {
		service_present(msger, !online);
		return;
	}
	int64_t remaining = uloop_timeout_remaining64(&msger->link_timer);
	if (remaining != 0)
		return;
	uloop_timeout_set(&msger->link_timer, TIPC_LINK_CHECK_MS);
}

void search_internet_online_cb(struct tipc_service_detector *detector, int state) noexcept
{
	LV_DBG("search_internet_online_cb", "Internet online detector recved state %d", state);
	service_state_changed(LV_CONTAINER_OF(detector, tipc_messenger, online_detector), state,
	                      true);
}

void search_internet_offline_cb(struct tipc_service_detector *detector, int state) noexcept
{
	LV_DBG("search_internet_offline_cb", "Internet offline detector recved state %d", state);
	service_state_changed(LV_CONTAINER_OF(detector, tipc_messenger, offline_detector), state,
	                      false);
}

/* Answers a request from what the detectors see now, not from the service
 * seen last: a main AP that came back offline may publish nothing at all. */
void tipc_response_state(struct uloop_timeout *t) noexcept
{
	tipc_messenger *msger = LV_CONTAINER_OF(t, tipc_messenger, response_timer);
	LV_INFO("request internet status response %d", msger->saved_state);
	if (!has_set_inet(msger))
		return;
	bool online = is_service_connected(msger->online_detector.state);
	bool offline = is_service_connected(msger->offline_detector.state);
	if (online != offline) {
		messenger_deliver(&msger->head, online, MESSENGER_PATH_TIPC);
		return;
	}
	if (!check_fap_enable_tipc())
		LV_INFO("AP not support TIPC, using legacy way getting message from AP!");
	else
		LV_DBG("tipc_response_state", "No consistent internet service, using legacy way");
	legacy_request(msger);
}

void tipc_link_timeout_state(struct uloop_timeout *t) noexcept
{
	tipc_messenger *msger = LV_CONTAINER_OF(t, tipc_messenger, link_timer);
	LV_INFO("request internet status response %d", msger->saved_state);
	if (!has_set_inet(msger))
		return;
	int online_state = msger->online_detector.state;
	int offline_state = msger->offline_detector.state;
	bool online = is_service_connected(online_state);
	bool offline = is_service_connected(offline_state);
	if (online != offline)
		return;
	if (online) {
		int err = errno;
		LV_ERR_T("tipc_link_timeout_state", "invalid state for linkvane: %s",
		         strerror(err));
	}
	LV_INFO("tipc link status incorrect using legacy way to get state! %d, %d", online_state,
	        offline_state);
	legacy_request(msger);
}

} // namespace

LV_EXPORT struct tipc_messenger *tipc_messenger_alloc(struct ubus_context *ctx)
{
	auto *msger = new (std::nothrow) tipc_messenger{};
	if (!msger) {
		LV_ERR_T("tipc_messenger_alloc", "Failed to allocate TIPC_MESSENGER: %s",
		         strerror(ENOMEM));
		return nullptr;
	}
	msger->head = {
	        .owner = nullptr,
	        .get_inet = nullptr,
	        .set_inet = nullptr,
	        .request_done = nullptr,
	        .notify_done = nullptr,
	        .start = tipc_start,
	        .stop = tipc_stop,
	        .request_inet = tipc_request_state,
	        .notify_inet = tipc_notify_inet,
	};
	msger->saved_state = TIPC_STATE_NONE;
	fill_service(&msger->online_service, "Internet_online", TIPC_INTERNET_ONLINE_TYPE);
	fill_service(&msger->offline_service, "Internet_offline", TIPC_INTERNET_OFFLINE_TYPE);
	LV_DBG("tipc_messenger_alloc", "saved state %d", msger->saved_state);
	msger->response_timer.cb = tipc_response_state;
	msger->link_timer.cb = tipc_link_timeout_state;

	if (init_tipc_service_detector(&msger->online_detector, search_internet_online_cb,
	                               TIPC_INTERNET_ONLINE_TYPE) != 0 ||
	    init_tipc_service_detector(&msger->offline_detector, search_internet_offline_cb,
	                               TIPC_INTERNET_OFFLINE_TYPE) != 0 ||
	    !(msger->legacy = sync_messenger_alloc(ctx))) {
		delete msger;
		return nullptr;
	}
	LV_DBG("tipc_messenger_alloc", "TIPC_MESSENGER allocated");
	return msger;
}

LV_EXPORT void tipc_messenger_free(struct tipc_messenger *msger)
{
	if (!msger)
		return;
	withdraw_services(msger);
	/* the layer must not keep running detectors inside a freed record, even
	 * when the caller did not stop it first */
	(void)stop_tipc_service_detector(&msger->online_detector);
	(void)stop_tipc_service_detector(&msger->offline_detector);
	uloop_timeout_cancel(&msger->response_timer);
	uloop_timeout_cancel(&msger->link_timer);
	sync_messenger_free(msger->legacy);
	delete msger;
}

LV_EXPORT int tipc_start(struct messenger *m, node_role role)
{
	tipc_messenger *msger = of(m);
	msger->role = role;
	if (is_receiving_role(role)) {
		(void)start_tipc_service_detector(&msger->online_detector);
		(void)start_tipc_service_detector(&msger->offline_detector);
	}
	/* the legacy messenger keeps the callbacks of the first start */
	if (!msger->legacy->head.owner)
		messenger_copy_owner(&msger->legacy->head, &msger->head);
	msger->legacy->head.start(&msger->legacy->head, role);
	return 0;
}

LV_EXPORT int tipc_stop(struct messenger *m)
{
	tipc_messenger *msger = of(m);
	withdraw_services(msger);
	if (is_receiving_role(msger->role)) {
		(void)stop_tipc_service_detector(&msger->online_detector);
		(void)stop_tipc_service_detector(&msger->offline_detector);
	}
	/* nothing meant for the old role may run after a role change */
	uloop_timeout_cancel(&msger->response_timer);
	uloop_timeout_cancel(&msger->link_timer);
	msger->legacy->head.stop(&msger->legacy->head);
	return 0;
}

LV_EXPORT int tipc_request_state(struct messenger *m)
{
	/* answered from the loop's next turn, never from inside the request */
	uloop_timeout_set(&of(m)->response_timer, 0);
	LV_INFO("request internet status");
	return 0;
}

LV_EXPORT int tipc_notify_inet(struct messenger *m, bool online, const char *target)
{
	tipc_messenger *msger = of(m);
	LV_DBG("tipc_notify_inet", "Notifying inet status...");
	/* publish first: a satellite never sees neither service during the swap */
	if (online) {
		publish(&msger->online_service);
		withdraw(&msger->offline_service);
	} else {
		publish(&msger->offline_service);
		withdraw(&msger->online_service);
	}
	struct messenger *legacy = &msger->legacy->head;
	if (!check_all_re_enable_tipc()) {
		LV_INFO("some RE not support TIPC, using legacy way notify message to RE!");
		legacy->notify_inet(legacy, online, target);
	} else if (target) {
		LV_DBG("tipc_notify_inet", "RE need to be notified");
		legacy->notify_inet(legacy, online, target);
	}
	return 0;
}
