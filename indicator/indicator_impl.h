#pragma once

/* Internals of the Indicator shared by its files and its tests. */

#include "indicator/indicator.h"

#include "sysinfo/status_file.h"

inline bool is_ap_role(node_role r)
{
	return r == ROLE_AP || r == ROLE_FAP;
}

/* Delay before a satellite whose main AP stays lost counts itself offline. */
inline constexpr int NET_STATUS_LOST_MS = 8000;

/* The Indicator's watches on status files in /tmp (callback file_changed_cb),
 * each held at most once: a held cookie is not registered again, a deleted one
 * becomes null, and deleting a null one does nothing. */
void indicator_watch(struct indicator *ind, const char *name, void *&cookie, bool check_md5);
void indicator_unwatch(const char *name, void *&cookie);

/* Takes the Internet detector's trigger out of net_detector, when it is in,
 * and frees it; trigger is none afterwards. */
void indicator_drop_trigger(struct indicator *ind);
