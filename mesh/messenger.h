#pragma once

#include <cstddef>
#include <type_traits>

#include "sysinfo/work_mode.h"

/* The interface every messenger offers: how a node hands its Internet state to
 * the other mesh nodes and learns the main AP's. The Indicator owns one
 * messenger (a TIPC_MESSENGER) and talks to it only through this head.
 *
 * Both kinds begin with this record as their first member, so a pointer to a
 * kind is usable as a pointer to its head.
 *
 * Who fills what:
 * - The messenger's alloc function writes the four operations (every one;
 *   none is ever empty in the kinds of this daemon) and leaves the owner
 *   fields null.
 * - The owner writes the five owner fields after allocation and before the
 *   first start. Every callback may be left null; the messenger then skips
 *   that step (a missing set_inet is logged as "notified cb is NULL" where a
 *   state would have been reported). The TIPC messenger copies the owner
 *   fields into its legacy messenger at its first start only, so fill them
 *   before that and do not change them afterwards.
 *
 * Callbacks run on the event-loop thread: from timers, bus answers and
 * method calls, and the TIPC layer's detector callbacks. request_inet and
 * notify_inet never call back from inside themselves. */

struct messenger;

/* Whether the owner counts as online; asked when this node answers an
 * Internet-state request (main AP side). */
typedef bool (*messenger_get_inet_cb)(void *owner);
/* The Internet state learnt from the mesh (satellite side): from a TIPC
 * service appearing, a legacy "up"/"down" event, or the answer to
 * request_inet. */
typedef void (*messenger_set_inet_cb)(void *owner, bool online);
/* The end of a legacy request_inet: 0 handled (set_inet ran first), 2 no
 * state came of it (the answer was unusable or stale, or the request was
 * refused, could not reach the sync daemon or had no answer in time). The
 * owner asks again on a 2, later each time. */
typedef void (*messenger_request_done_cb)(void *owner, int code);
/* Outcome of a notification of all satellites through the sync daemon: 0 it
 * was carried, 2 it failed (the daemon reported an error, refused it, could
 * not be reached or did not answer in time). The owner sends its state again
 * on a 2, later each time. Notifications of one target report nothing. */
typedef void (*messenger_notify_done_cb)(void *owner, int code);

struct messenger {
	/* filled by the owner */
	void *owner; /* first argument of every callback */
	messenger_get_inet_cb get_inet;
	messenger_set_inet_cb set_inet;
	messenger_request_done_cb request_done;
	messenger_notify_done_cb notify_done;

	/* filled by the messenger at allocation; each returns 0 */
	/* puts it to work for a node of this role (ROLE_*); a stop then a start
	 * with another role is how a role change is applied */
	int (*start)(struct messenger *m, node_role role);
	/* ends the role's work; repeating it does nothing more */
	int (*stop)(struct messenger *m);
	/* asks the main AP for its state; the answer comes later via set_inet */
	int (*request_inet)(struct messenger *m);
	/* tells satellites the state: all of them when target is null, else
	 * only the node with that device ID */
	int (*notify_inet)(struct messenger *m, bool online, const char *target);
};

typedef struct messenger MESSENGER;

static_assert(std::is_standard_layout_v<messenger>);

/* Copies the five owner fields (owner and callbacks) from one head to another. */
inline void messenger_copy_owner(struct messenger *to, const struct messenger *from) noexcept
{
	to->owner = from->owner;
	to->get_inet = from->get_inet;
	to->set_inet = from->set_inet;
	to->request_done = from->request_done;
	to->notify_done = from->notify_done;
}

/* Which way the state a messenger hands to set_inet travelled, for the time
 * of that call (the owner notes it for its diagnostics); NONE outside one. */
enum : int { MESSENGER_PATH_NONE = 0, MESSENGER_PATH_TIPC, MESSENGER_PATH_SYNC };
inline int g_messenger_path = MESSENGER_PATH_NONE;

/* set_inet, told the path; the caller has checked that set_inet is there. */
inline void messenger_deliver(struct messenger *m, bool online, int path) noexcept
{
	const int outer = g_messenger_path;
	g_messenger_path = path;
	m->set_inet(m->owner, online);
	g_messenger_path = outer;
}

/* The owner's calls of the operations; a missing messenger or an empty slot
 * is skipped. */
inline int msger_start(struct messenger *m, node_role role) noexcept
{
	return m && m->start ? m->start(m, role) : 0;
}
inline int msger_stop(struct messenger *m) noexcept
{
	return m && m->stop ? m->stop(m) : 0;
}
