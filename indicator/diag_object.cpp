/* The bus object "lv.diag": why the state is what it is ("status") and how it
 * got there ("history"), beside "lv", whose methods stay as they are. Every
 * figure is read from the record that keeps it. */

#include <arpa/inet.h>

#include <cstdio>

#include <libubus.h>
#include <tipc.h>
extern "C" {
#include <libubox/blobmsg.h>
}

#include "core/bus_context.h"
#include "core/container_of.h"
#include "core/diag_counters.h"
#include "core/log.h"
#include "detect/fap_detector.h"
#include "detect/net_detector.h"
#include "detect/trigger_info.h"
#include "indicator/indicator.h"
#include "probe/dns_query.h"
#include "probe/dns_stats.h"
#include "probe/nameservers.h"
#include "probe/ping_stats.h"

namespace
{

constexpr const char *k_object_name = "lv.diag";
constexpr const char *k_paths[] = {"none", "tipc", "sync", "direct"};

indicator *owner_of(struct ubus_object *obj)
{
	indicator_diag *d = LV_CONTAINER_OF(obj, indicator_diag, object);
	return LV_CONTAINER_OF(d, indicator, diag);
}

const char *path_name(int path)
{
	return path >= 0 && path <= DIAG_PATH_DIRECT ? k_paths[path] : "none";
}

void add_ms(const char *name, int64_t ms)
{
	blobmsg_add_u64(&g_blob_buf, name, static_cast<uint64_t>(ms));
}

/* The age of a moment, -1 for one that never was. */
void add_age(const char *name, int64_t at_ms, int64_t now)
{
	add_ms(name, at_ms > 0 ? now - at_ms : -1);
}

void add_ip(const char *name, uint32_t addr)
{
	char text[INET_ADDRSTRLEN] = "";
	in_addr in{};
	in.s_addr = addr;
	(void)inet_ntop(AF_INET, &in, text, sizeof(text));
	blobmsg_add_string(&g_blob_buf, name, text);
}

void add_state(const char *name, const char *desc_name, unsigned conn)
{
	blobmsg_add_u32(&g_blob_buf, name, conn);
	blobmsg_add_string(&g_blob_buf, desc_name, conn_name(conn));
}

void add_triggers(struct detector *dt)
{
	void *list = blobmsg_open_array(&g_blob_buf, "triggers");
	struct list_head *p;
	list_for_each(p, &dt->triggers)
	{
		trigger_info info;
		trigger_describe(LV_CONTAINER_OF(p, trigger, list), &info);
		void *t = blobmsg_open_table(&g_blob_buf, nullptr);
		blobmsg_add_string(&g_blob_buf, "kind", trigger_kind_name(info.kind));
		blobmsg_add_string(&g_blob_buf, "mode", info.fast ? "fast" : "slow");
		blobmsg_add_u8(&g_blob_buf, "running", info.running);
		add_ms("next_ms", info.next_ms);
		blobmsg_close_table(&g_blob_buf, t);
	}
	blobmsg_close_array(&g_blob_buf, list);
}

void add_detector(const char *kind, struct detector *dt, const dt_stats &s, bool running, bool busy,
                  const indicator *ind, int64_t now)
{
	void *t = blobmsg_open_table(&g_blob_buf, nullptr);
	blobmsg_add_string(&g_blob_buf, "kind", kind);
	blobmsg_add_u8(&g_blob_buf, "running", running);
	blobmsg_add_u8(&g_blob_buf, "active", ind->active_detector == dt);
	blobmsg_add_u8(&g_blob_buf, "busy", busy);
	blobmsg_add_u32(&g_blob_buf, "checks", s.checks);
	blobmsg_add_u32(&g_blob_buf, "joined", s.joined);
	blobmsg_add_u32(&g_blob_buf, "successes", s.successes);
	blobmsg_add_u32(&g_blob_buf, "failures", s.failures);
	blobmsg_add_u32(&g_blob_buf, "timeouts", s.timeouts);
	blobmsg_add_u32(&g_blob_buf, "consecutive_failures", s.consecutive);
	blobmsg_add_string(&g_blob_buf, "last_result", detector_result_name(s.last_result));
	blobmsg_add_string(&g_blob_buf, "last_cause", diag_cause_name(s.last_cause));
	add_age("last_age_ms", s.last_at_ms, now);
	add_triggers(dt);
	blobmsg_close_table(&g_blob_buf, t);
}

void add_detectors(const indicator *ind, int64_t now)
{
	void *list = blobmsg_open_array(&g_blob_buf, "detectors");
	if (ind->net_detector) {
		auto *nd = LV_CONTAINER_OF(ind->net_detector, net_detector, head);
		add_detector("internet", &nd->head, nd->stats, nd->running, nd->query.head.running,
		             ind, now);
	}
	if (ind->fap_detector) {
		auto *fd = LV_CONTAINER_OF(ind->fap_detector, fap_detector, head);
		bool busy = false;
		QUERY *q;
		list_for_each_entry(q, &fd->queries, link) busy = busy || q->running;
		add_detector("main-ap", &fd->head, fd->stats, fd->running, busy, ind, now);
	}
	blobmsg_close_array(&g_blob_buf, list);
}

/* The evidence of the last success: this node's DNS answer, or the main
 * AP's word. */
void add_evidence(const indicator *ind, int64_t now)
{
	void *t = blobmsg_open_table(&g_blob_buf, "evidence");
	const dns_stats &s = g_dns_stats;
	if (ind->role != ROLE_RE || ind->mode == MODE_UNKNOWN) {
		blobmsg_add_string(&g_blob_buf, "kind", "dns");
		add_ip("server", s.last_public_server);
		blobmsg_add_string(&g_blob_buf, "name", s.last_public_name);
		blobmsg_add_string(&g_blob_buf, "answer", s.last_public_addr);
		add_age("age_ms", s.last_public_at_ms, now);
	} else {
		const indicator_diag &d = ind->diag;
		blobmsg_add_string(&g_blob_buf, "kind", "main-ap");
		blobmsg_add_string(&g_blob_buf, "path", path_name(d.heard == 1 ? d.heard_path : 0));
		add_age("age_ms", d.heard == 1 ? d.heard_at_ms : -1, now);
	}
	blobmsg_close_table(&g_blob_buf, t);
}

void add_server(uint32_t addr, int64_t now)
{
	void *t = blobmsg_open_table(&g_blob_buf, nullptr);
	add_ip("server", addr ? addr : htonl(INADDR_LOOPBACK));
	const dns_server_stat *s = dns_stats_server(addr, false);
	blobmsg_add_string(&g_blob_buf, "outcome", dns_outcome_name(s ? s->outcome : 0));
	add_age("age_ms", s ? s->at_ms : -1, now);
	blobmsg_add_u32(&g_blob_buf, "asked", s ? s->asked : 0);
	blobmsg_add_u32(&g_blob_buf, "answered", s ? s->answered : 0);
	blobmsg_close_table(&g_blob_buf, t);
}

void add_dns(int64_t now)
{
	const dns_stats &s = g_dns_stats;
	void *t = blobmsg_open_table(&g_blob_buf, "dns");
	void *list = blobmsg_open_array(&g_blob_buf, "servers");
	/* with none known the node's own resolver is asked */
	for (int i = 0; i < (ns_count > 0 ? ns_count : 1) && i < NS_MAX; i++)
		add_server(ns_count > 0 ? nameservers[i] : 0, now);
	blobmsg_close_array(&g_blob_buf, list);
	blobmsg_add_u32(&g_blob_buf, "attempts", s.attempts);
	blobmsg_add_u32(&g_blob_buf, "not_sent", s.not_sent);
	blobmsg_add_u32(&g_blob_buf, "timeouts", s.timeouts);
	blobmsg_add_u32(&g_blob_buf, "errors", s.errors);
	blobmsg_add_u32(&g_blob_buf, "non_public", s.non_public);
	blobmsg_add_u32(&g_blob_buf, "public", s.public_answers);
	blobmsg_add_u32(&g_blob_buf, "foreign_dropped", s.foreign_dropped);
	blobmsg_close_table(&g_blob_buf, t);
}

void add_ping(int64_t now)
{
	const ping_stats &s = g_ping_stats;
	void *t = blobmsg_open_table(&g_blob_buf, "ping");
	blobmsg_add_u32(&g_blob_buf, "runs", s.runs);
	blobmsg_add_u32(&g_blob_buf, "sent", s.sent);
	blobmsg_add_u32(&g_blob_buf, "replies", s.replies);
	blobmsg_add_u32(&g_blob_buf, "timeouts", s.timeouts);
	blobmsg_add_u32(&g_blob_buf, "send_failures", s.send_failures);
	blobmsg_add_u32(&g_blob_buf, "forged_dropped", s.dropped);
	blobmsg_add_double(&g_blob_buf, "last_rtt_ms", s.last_rtt_ms);
	add_age("last_reply_age_ms", s.last_reply_ms, now);
	blobmsg_close_table(&g_blob_buf, t);
}

void add_mesh(const indicator *ind, int64_t now)
{
	const indicator_diag &d = ind->diag;
	void *t = blobmsg_open_table(&g_blob_buf, "mesh");
	blobmsg_add_string(&g_blob_buf, "role", node_role_name(ind->role));
	blobmsg_add_string(&g_blob_buf, "messenger", ind->messenger ? "tipc" : "none");
	/* whether the other side can take TIPC, or the sync daemon carries it too */
	if (ind->messenger && ind->role == ROLE_RE)
		blobmsg_add_u8(&g_blob_buf, "tipc_peer", check_fap_enable_tipc());
	else if (ind->messenger && ind->role == ROLE_FAP)
		blobmsg_add_u8(&g_blob_buf, "tipc_peer", check_all_re_enable_tipc());
	void *h = blobmsg_open_table(&g_blob_buf, "heard");
	blobmsg_add_string(&g_blob_buf, "state",
	                   d.heard < 0 ? "none"
	                   : d.heard   ? "ONLINE"
	                               : "OFFLINE");
	blobmsg_add_string(&g_blob_buf, "path", path_name(d.heard < 0 ? 0 : d.heard_path));
	add_age("age_ms", d.heard < 0 ? -1 : d.heard_at_ms, now);
	blobmsg_close_table(&g_blob_buf, h);
	blobmsg_add_u32(&g_blob_buf, "requests", d.requests);
	blobmsg_add_u32(&g_blob_buf, "requests_failed", d.requests_failed);
	blobmsg_add_u32(&g_blob_buf, "notifies", d.notifies);
	blobmsg_add_u32(&g_blob_buf, "notifies_failed", d.notifies_failed);
	blobmsg_add_u32(&g_blob_buf, "direct_requests", d.direct_requests);
	blobmsg_add_u32(&g_blob_buf, "direct_failed", d.direct_failed);
	blobmsg_close_table(&g_blob_buf, t);
}

int status_cb(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
              const char *, struct blob_attr *) noexcept
{
	const indicator *ind = owner_of(obj);
	const int64_t now = diag_now_ms();
	blob_buf_init(&g_blob_buf, 0);
	add_state("status", "desc", ind->conn);
	blobmsg_add_string(&g_blob_buf, "cause", diag_cause_name(diag_current_cause(ind)));
	add_ms("since_ms", ind->diag.since_ms);
	add_ms("age_ms", now - ind->diag.since_ms);
	add_ms("now_ms", now);
	blobmsg_add_string(&g_blob_buf, "role", node_role_name(ind->role));
	blobmsg_add_string(&g_blob_buf, "mode", node_mode_name(ind->mode));
	blobmsg_add_u32(&g_blob_buf, "binding", static_cast<uint32_t>(ind->binding));
	blobmsg_add_u32(&g_blob_buf, "link", ind->link);
	add_evidence(ind, now);
	add_detectors(ind, now);
	add_dns(now);
	add_ping(now);
	add_mesh(ind, now);
	blobmsg_add_u32(&g_blob_buf, "changes", ind->diag.changes);
	(void)ubus_send_reply(ctx, req, g_blob_buf.head);
	return UBUS_STATUS_OK;
}

int history_cb(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
               const char *, struct blob_attr *) noexcept
{
	const indicator_diag &d = owner_of(obj)->diag;
	blob_buf_init(&g_blob_buf, 0);
	blobmsg_add_u32(&g_blob_buf, "changes", d.changes);
	void *list = blobmsg_open_array(&g_blob_buf, "history");
	const uint32_t kept =
	        d.changes < uint32_t{DIAG_HISTORY} ? d.changes : uint32_t{DIAG_HISTORY};
	for (uint32_t n = d.changes - kept; n < d.changes; n++) { /* oldest first */
		const diag_change &e = d.history[n % DIAG_HISTORY];
		void *t = blobmsg_open_table(&g_blob_buf, nullptr);
		add_ms("time_ms", e.at_ms);
		add_state("old", "old_desc", e.old_conn);
		add_state("status", "desc", e.new_conn);
		blobmsg_add_string(&g_blob_buf, "cause", diag_cause_name(e.cause));
		blobmsg_close_table(&g_blob_buf, t);
	}
	blobmsg_close_array(&g_blob_buf, list);
	(void)ubus_send_reply(ctx, req, g_blob_buf.head);
	return UBUS_STATUS_OK;
}

const struct ubus_method k_methods[] = {
        UBUS_METHOD_NOARG("status", status_cb),
        UBUS_METHOD_NOARG("history", history_cb),
};

/* the library keeps the type's id in it */
struct ubus_object_type g_diag_type = UBUS_OBJECT_TYPE("lv.diag", k_methods);

} // namespace

int diag_add_object(struct indicator *ind)
{
	struct ubus_object *obj = &ind->diag.object;
	obj->name = k_object_name;
	obj->type = &g_diag_type;
	obj->methods = k_methods;
	obj->n_methods = static_cast<int>(ARRAY_SIZE(k_methods));
	/* as for "lv": a copy the reconnection put back goes first */
	int r = 0;
	if (obj->id != 0)
		r = ubus_remove_object(ind->ctx, obj);
	if (r == 0)
		r = ubus_add_object(ind->ctx, obj);
	if (r != 0) {
		LV_ERR("Failed to add ubus object '%s': %s", k_object_name, ubus_strerror(r));
		return -1;
	}
	LV_DBG("init_ubus", "Ubus object '%s' added", k_object_name);
	return 0;
}

void diag_remove_object(struct indicator *ind)
{
	if (ind->ctx && ind->diag.object.id != 0)
		(void)ubus_remove_object(ind->ctx, &ind->diag.object);
}

void diag_notify_change(struct indicator *ind)
{
	const indicator_diag &d = ind->diag;
	if (!ind->ctx || d.object.id == 0 || d.changes == 0)
		return;
	const diag_change &e = d.history[(d.changes - 1) % DIAG_HISTORY];
	blob_buf_init(&g_blob_buf, 0);
	add_state("status", "desc", e.new_conn);
	blobmsg_add_string(&g_blob_buf, "cause", diag_cause_name(e.cause));
	add_state("old", "old_desc", e.old_conn);
	add_ms("time_ms", e.at_ms);
	(void)ubus_notify(ind->ctx, &ind->diag.object, "lv.diag.change", g_blob_buf.head, -1);
}
