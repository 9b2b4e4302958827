#include "indicator/indicator_inputs.h"
#include "indicator/indicator_impl.h"

#include <array>
#include <cstring>

extern "C" {
#include <libubox/blobmsg.h>
}

#include "core/container_of.h"
#include "core/log.h"
#include "detect/fwd_stat_trigger.h"
#include "detect/timer_trigger.h"
#include "indicator/indicator_exchange.h"
#include "mesh/devlist.h"
#include "mesh/messenger.h"
#include "watch/file_watch.h"

namespace
{

constexpr const char *k_dir = "/tmp";

void group_info_changed(struct indicator *ind)
{
	struct work_mode_info info = {ROLE_UNKNOWN, ROLE_UNKNOWN, nullptr};
	node_mode m = util_get_mode(&info);
	if (!is_ap_role(info.role))
		return;
	if (ind->binding == BINDING_NONE && m != MODE_UNKNOWN) {
		(void)set_role(ind, info.role);
		(void)set_net_type(ind, info.net_type);
		set_binding(ind, BINDING_AP);
	}
	set_mode(ind, m);
}

void is_binded_changed(struct indicator *ind)
{
	node_mode m = util_get_mode(nullptr);
	if (ind->binding == BINDING_NONE && m != MODE_UNKNOWN) {
		if (ind->role == ROLE_RE)
			set_binding(ind, BINDING_RE);
		else if (is_ap_role(ind->role))
			set_binding(ind, BINDING_AP);
	}
	set_mode(ind, m);
}

/* The MAC differs by value; a MAC and no MAC differ, two absent ones do not. */
bool mac_changed(const char *old_mac, const char *new_mac)
{
	if (!old_mac || !new_mac)
		return old_mac != new_mac;
	return strcmp(old_mac, new_mac) != 0;
}

/* The Internet detector's trigger for the current mode. */
struct trigger *make_net_trigger(const struct indicator *ind)
{
	if (ind->mode == MODE_AP)
		return timer_trigger_alloc(0, 50, 3);
	return fwd_stat_trigger_alloc(FWD_STAT_SAMPLE_IDLE, FWD_STAT_SAMPLE_IDLE | TRIG_FAST);
}

/* What detection needs for one role and mode: the link it runs over, the
 * detector (Internet or main-AP), and the state bit set while that link is down. */
struct detection_choice {
	unsigned link;
	bool internet;
	unsigned link_down;
};

constexpr detection_choice k_re_lan = {LINK_LAN, false, CONN_FAP_LOST};
constexpr detection_choice k_re_wan = {LINK_WAN, true, CONN_FAP_LOST};
constexpr detection_choice k_ap_lan = {LINK_LAN, true, CONN_OFFLINE};
constexpr detection_choice k_ap_wan = {LINK_WAN, true, CONN_OFFLINE};

/* [role][mode]; an unknown role runs no detection. An unknown mode (not yet
 * bound) always checks the Internet over the WAN side. */
constexpr std::array<std::array<const detection_choice *, MODE_AP + 1>, ROLE_FAP + 1> k_detection =
        {{
                /*                MODE_UNKNOWN MODE_ROUTER MODE_AP */
                /* ROLE_UNKNOWN */ {nullptr, nullptr, nullptr},
                /* ROLE_RE */ {&k_re_wan, &k_re_lan, &k_re_lan},
                /* ROLE_AP */ {&k_ap_wan, &k_ap_lan, &k_ap_lan},
                /* ROLE_FAP */ {&k_ap_wan, &k_ap_wan, &k_ap_lan},
        }};

const detection_choice *detection_for(node_role role, node_mode mode)
{
	if (role < 0 || role > ROLE_FAP || mode < 0 || mode > MODE_AP)
		return nullptr;
	return k_detection[static_cast<size_t>(role)][static_cast<size_t>(mode)];
}

enum : int { POLICY_ACTION, POLICY_DEVICE, POLICY_MAX };
const struct blobmsg_policy k_link_policy[POLICY_MAX] = {
        {"action", BLOBMSG_TYPE_STRING},
        {"device", BLOBMSG_TYPE_STRING},
};

} // namespace

void indicator_watch(struct indicator *ind, const char *name, void *&cookie, bool check_md5)
{
	if (cookie)
		return;
	cookie = file_watch_add(k_dir, name, file_changed_cb, ind, check_md5);
	if (!cookie)
		LV_ERR("Failed to watch %s/%s", k_dir, name);
}

void indicator_unwatch(const char *name, void *&cookie)
{
	if (!cookie)
		return;
	(void)file_watch_del(k_dir, name, cookie);
	cookie = nullptr;
}

LV_EXPORT int file_changed_cb(const char *, const char *name, uint32_t, void *priv)
{
	auto *ind = static_cast<struct indicator *>(priv);
	if (strcmp(name, "work_mode") == 0)
		update_work_mode(ind);
	else if (strcmp(name, "group-info") == 0)
		group_info_changed(ind);
	else if (strcmp(name, "is_binded") == 0)
		is_binded_changed(ind);
	return 0;
}

LV_EXPORT void update_work_mode(struct indicator *ind)
{
	struct work_mode_info info = {ROLE_UNKNOWN, ROLE_UNKNOWN, nullptr};
	/* a failed read leaves info all unknown, and that is what gets applied */
	(void)util_get_work_mode(&info);

	bool changed = set_role(ind, info.role);
	const char *old_mac = ind->ap_mac[0] ? ind->ap_mac : nullptr;
	/* the record keeps no MAC as an empty text, so an empty MAC is none: else
	 * every later read would count it as a change and restart detection */
	const char *new_mac = info.cap_mac && info.cap_mac[0] ? info.cap_mac : nullptr;
	if (mac_changed(old_mac, new_mac)) {
		LV_NOTE("AP MAC changed: %s -> %s", lv_log_escape(old_mac).text,
		        lv_log_escape(new_mac).text);
		if (new_mac)
			snprintf(ind->ap_mac, sizeof(ind->ap_mac), "%s", new_mac);
		else
			ind->ap_mac[0] = '\0';
		changed = true;
	}
	if (set_net_type(ind, info.net_type))
		changed = true;
	if (changed) {
		set_connectivity(ind, ind->conn | CONN_UNCERTAIN);
		update_detection(ind, true);
	}
}

LV_EXPORT bool set_role(struct indicator *ind, node_role role)
{
	if (role == ind->role)
		return false;
	LV_NOTE("Role changed: %s -> %s", node_role_name(ind->role), node_role_name(role));
	if (!is_ap_role(role)) {
		/* satellites keep no device list */
		devlist_free(ind->devlist);
		ind->devlist = nullptr;
		uloop_timeout_cancel(&ind->devlist_timer);
	} else if (!ind->devlist) {
		ind->devlist = devlist_alloc(dev_update_cb, ind);
		if (!ind->devlist) {
			LV_ERR("Failed to allocate DEV_LIST");
			uloop_timeout_set(&ind->devlist_timer, DEVLIST_RETRY_MS);
		}
	}
	ind->role = role;
	if (role == ROLE_FAP)
		ind->first_result_pending = true;
	(void)msger_stop(ind->messenger);
	(void)msger_start(ind->messenger, role);
	return true;
}

LV_EXPORT bool set_net_type(struct indicator *ind, node_role type)
{
	if (type == ind->net_type)
		return false;
	LV_NOTE("Network type: %s -> %s", node_role_name(ind->net_type), node_role_name(type));
	ind->net_type = type;
	return true;
}

LV_EXPORT void set_mode(struct indicator *ind, node_mode mode)
{
	if (mode != ind->mode) {
		node_mode old = ind->mode;
		LV_NOTE("Mode changed: %s -> %s", node_mode_name(old), node_mode_name(mode));
		if ((old == MODE_AP || mode == MODE_AP) && ind->trigger) {
			/* the next evaluation makes the trigger that fits the new mode */
			indicator_drop_trigger(ind);
		}
		ind->mode = mode;
		if (old == MODE_UNKNOWN) {
			set_connectivity(ind, ind->conn | CONN_UNCERTAIN);
			update_detection(ind, true);
		}
	}
	if (mode != MODE_UNKNOWN) {
		indicator_unwatch("group-info", ind->group_info_watch);
		indicator_unwatch("is_binded", ind->is_binded_watch);
	} else {
		set_binding(ind, BINDING_NONE);
		indicator_watch(ind, "is_binded", ind->is_binded_watch, false);
		indicator_watch(ind, "group-info", ind->group_info_watch, false);
	}
}

LV_EXPORT void update_detection(struct indicator *ind, bool restart)
{
	const detection_choice *c = detection_for(ind->role, ind->mode);
	if (!c)
		return;
	if (!(ind->link & c->link)) {
		detector_call_stop(ind->active_detector);
		diag_link_down(ind, c->link_down, c->link);
		set_connectivity(ind, ind->conn | c->link_down);
		/* a WAN known down is a result, and no detector will give one */
		if (c->link_down == CONN_OFFLINE)
			pass_on_first_result(ind);
		return;
	}

	struct detector *chosen = c->internet ? ind->net_detector : ind->fap_detector;
	if (c->internet && chosen) {
		if (!ind->trigger)
			ind->trigger = make_net_trigger(ind);
		trigger_call(ind->trigger,
		             (ind->conn & CONN_OFFLINE) ? &trigger::go_fast : &trigger::go_slow);
	}

	struct detector *active = ind->active_detector;
	if (restart || chosen != active)
		detector_call_stop(active);
	if (!chosen) {
		/* that detector kind is not in this build */
		LV_DBG("update_detection", "<%08x> no %s detector", status_word(ind),
		       c->internet ? "Internet" : "main-AP");
		ind->active_detector = nullptr;
		return;
	}
	/* -1 when the trigger is in already: harmless */
	if (c->internet && ind->trigger)
		(void)detector_call_add_trig(chosen, ind->trigger);
	detector_call_start(chosen, ind);
	ind->active_detector = chosen;
}

LV_EXPORT void link_event_cb(struct ubus_context *, struct ubus_event_handler *ev, const char *,
                             struct blob_attr *msg)
{
	auto *ind = LV_CONTAINER_OF(ev, indicator, link_event);
	struct blob_attr *tb[POLICY_MAX] = {};
	/* msg is the event's data attribute; its children are the members */
	if (!msg || blobmsg_parse(k_link_policy, POLICY_MAX, tb, blob_data(msg),
	                          static_cast<unsigned>(blob_len(msg))) != 0)
		return;
	if (!tb[POLICY_ACTION] || !tb[POLICY_DEVICE])
		return;
	const char *action = blobmsg_get_string(tb[POLICY_ACTION]);
	const char *device = blobmsg_get_string(tb[POLICY_DEVICE]);

	if (ind->mode == MODE_AP) {
		if (strncmp(device, "eth", 3) != 0)
			return;
		LV_INFO("<%08x> link event: %s.%s", status_word(ind), lv_log_escape(device).text,
		        lv_log_escape(action).text);
		(void)detector_call_detect(ind->active_detector);
		return;
	}
	if (strlen(device) != 6 || strncmp(device, "br-", 3) != 0)
		return;
	LV_INFO("<%08x> link event: %s.%s", status_word(ind), lv_log_escape(device).text,
	        lv_log_escape(action).text);
	unsigned bit = 0;
	if (device[3] == 'l')
		bit = LINK_LAN;
	else if (device[3] == 'w')
		bit = LINK_WAN;
	if (!bit)
		return;
	if (action[0] == 'u')
		ind->link |= bit;
	else
		ind->link &= ~bit;
	update_detection(ind, false);
}
