/* The causes of the Indicator's state, its history of changes and the
 * figures of the exchange with the main AP. */

#include "indicator/indicator_diag.h"

#include "core/diag_counters.h"
#include "detect/fap_detector.h"
#include "detect/net_detector.h"
#include "indicator/indicator.h"
#include "mesh/messenger.h"

namespace
{

bool is_online_cause(int c)
{
	return c == DIAG_DNS_PUBLIC_ANSWER || c == DIAG_MAIN_AP_ONLINE;
}

bool is_link_cause(int c)
{
	return c == DIAG_WAN_LINK_DOWN || c == DIAG_LAN_LINK_DOWN;
}

/* A time-out of a check that the stalled traffic or a new gateway asked for
 * names that as its cause; the time-outs of the checks that follow keep it. */
void note_offline(indicator_diag &d, diag_cause c, bool offline_now)
{
	if (c == DIAG_DNS_TIMEOUT && offline_now &&
	    (d.offline_cause == DIAG_TRAFFIC_STALLED || d.offline_cause == DIAG_GATEWAY_CHANGED))
		return;
	d.offline_cause = c;
}

diag_cause lost_cause(const indicator *ind)
{
	const indicator_diag &d = ind->diag;
	/* the 8 s rule follows from the loss; a link that is down stays the reason */
	if ((ind->conn & CONN_OFFLINE) && d.offline_cause == DIAG_MAIN_AP_LOST_LONG &&
	    !is_link_cause(d.lost_cause))
		return DIAG_MAIN_AP_LOST_LONG;
	if (d.lost_cause == DIAG_STARTING || d.lost_cause == DIAG_NONE)
		return ind->mode == MODE_UNKNOWN ? DIAG_NOT_BOUND : DIAG_STARTING;
	return static_cast<diag_cause>(d.lost_cause);
}

diag_cause offline_cause(const indicator *ind)
{
	const indicator_diag &d = ind->diag;
	/* a satellite takes its state from the main AP: none heard yet */
	if (d.offline_cause == DIAG_STARTING && ind->role == ROLE_RE && ind->mode != MODE_UNKNOWN)
		return DIAG_MAIN_AP_SILENT;
	if (is_online_cause(d.offline_cause) || d.offline_cause == DIAG_NONE)
		return DIAG_STARTING; /* set by no event of ours */
	return static_cast<diag_cause>(d.offline_cause);
}

diag_cause online_cause(const indicator *ind)
{
	if (is_online_cause(ind->diag.offline_cause))
		return static_cast<diag_cause>(ind->diag.offline_cause);
	return ind->role == ROLE_RE ? DIAG_MAIN_AP_ONLINE : DIAG_DNS_PUBLIC_ANSWER;
}

void record(indicator *ind, unsigned conn, diag_cause cause, int64_t now)
{
	indicator_diag &d = ind->diag;
	diag_change &e = d.history[d.changes % DIAG_HISTORY];
	e.at_ms = now;
	e.old_conn = d.shown_conn;
	e.new_conn = static_cast<uint8_t>(conn);
	e.cause = cause;
	d.changes++;
	if (conn != d.shown_conn)
		d.since_ms = now;
	d.shown_conn = static_cast<uint8_t>(conn);
	d.shown_cause = cause;
}

} // namespace

diag_cause diag_current_cause(const struct indicator *ind)
{
	const unsigned conn = ind->conn;
	/* no role known: nothing is evaluated (with a role, the bit may linger
	 * while the results only confirm the start value) */
	if ((conn & CONN_UNCERTAIN) && ind->role == ROLE_UNKNOWN)
		return ind->binding == BINDING_NONE ? DIAG_NOT_BOUND : DIAG_STARTING;
	if (ind->role == ROLE_AP) /* such a node never has a main AP of its own */
		return DIAG_AP_ROLE;
	if (conn & CONN_FAP_LOST)
		return lost_cause(ind);
	if (conn & CONN_OFFLINE)
		return offline_cause(ind);
	return online_cause(ind);
}

void diag_start(struct indicator *ind)
{
	indicator_diag &d = ind->diag;
	d.offline_cause = DIAG_STARTING;
	d.lost_cause = DIAG_STARTING;
	if (d.since_ms == 0) { /* the first start: nothing to compare with */
		d.heard = -1;
		d.shown_conn = static_cast<uint8_t>(ind->conn);
		d.shown_cause = diag_current_cause(ind);
		d.since_ms = diag_now_ms();
		return;
	}
	diag_refresh(ind);
}

void diag_detector_result(struct indicator *ind, const struct detector *dt, int result)
{
	indicator_diag &d = ind->diag;
	if (dt && dt == ind->net_detector) {
		const auto *nd = reinterpret_cast<const net_detector *>(dt); /* head is first */
		if (result == DT_SUCCEEDED)
			d.offline_cause = DIAG_DNS_PUBLIC_ANSWER;
		else
			note_offline(d, static_cast<diag_cause>(nd->stats.last_cause),
			             ind->conn & CONN_OFFLINE);
	} else if (dt && dt == ind->fap_detector) {
		const auto *fd = reinterpret_cast<const fap_detector *>(dt);
		d.lost_cause = result == DT_SUCCEEDED ? uint8_t{DIAG_NONE} : fd->stats.last_cause;
	}
}

void diag_link_down(struct indicator *ind, unsigned bit, unsigned link)
{
	const diag_cause cause = link == LINK_WAN ? DIAG_WAN_LINK_DOWN : DIAG_LAN_LINK_DOWN;
	if (bit & CONN_OFFLINE)
		ind->diag.offline_cause = cause;
	if (bit & CONN_FAP_LOST)
		ind->diag.lost_cause = cause;
}

void diag_lost_long(struct indicator *ind)
{
	ind->diag.offline_cause = DIAG_MAIN_AP_LOST_LONG;
}

void diag_heard(struct indicator *ind, bool online, int path)
{
	indicator_diag &d = ind->diag;
	d.heard = online ? 1 : 0;
	d.heard_path = static_cast<uint8_t>(path);
	d.heard_at_ms = diag_now_ms();
	d.offline_cause = online ? DIAG_MAIN_AP_ONLINE : DIAG_MAIN_AP_OFFLINE;
}

void diag_refresh(struct indicator *ind)
{
	const unsigned conn = ind->conn & 0xff;
	const diag_cause cause = diag_current_cause(ind);
	if (conn == ind->diag.shown_conn && cause == ind->diag.shown_cause)
		return;
	record(ind, conn, cause, diag_now_ms());
	diag_notify_change(ind);
}

void diag_request_sent(struct indicator *ind, bool handed)
{
	ind->diag.requests++;
	if (!handed)
		ind->diag.requests_failed++;
}

void diag_notify_sent(struct indicator *ind, bool handed)
{
	ind->diag.notifies++;
	if (!handed)
		ind->diag.notifies_failed++;
}

void diag_notify_done(struct indicator *ind, int code)
{
	if (code != 0)
		ind->diag.notifies_failed++;
}

void diag_request_done(struct indicator *ind, int code)
{
	if (code != 0)
		ind->diag.requests_failed++;
}

void diag_direct_request(struct indicator *ind, int code)
{
	if (code == -1)
		ind->diag.direct_requests++;
	else if (code != 0)
		ind->diag.direct_failed++;
}
