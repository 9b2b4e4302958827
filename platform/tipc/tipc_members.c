/* Who may change what this node knows of the mesh: the nodes of the sync
 * daemon's device list, by their "ip", and the main AP this node is linked to
 * (its MAC in the work-mode file, its address from the ARP table), which a
 * satellite hears before the list names it. Any other sender on the LAN is
 * not listened to. A sender's address is all that is checked: a host on the
 * LAN that takes a member's address is still believed. */
#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <json-c/json.h>

#include "tipc_internal.h"

/* a mesh has a few dozen nodes at most */
#define TIPC_MEMBERS_MAX 256
/* how long an address found for the main AP is taken as it is */
#define TIPC_MAIN_AP_CHECK_MS 1000
#define TIPC_ARP_TABLE        "/proc/net/arp"
#define TIPC_ARP_COMPLETE     0x2

static uint32_t members[TIPC_MEMBERS_MAX];
static unsigned nmembers;
static struct stat list_seen;
static bool list_known;
static uint32_t main_ap;
static int64_t main_ap_checked_ms;
static bool main_ap_checked;

static bool same_file(const struct stat *a, const struct stat *b)
{
	return a->st_dev == b->st_dev && a->st_ino == b->st_ino && a->st_size == b->st_size &&
	       a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec;
}

static bool string_member(struct json_object *obj, const char *key, const char **out)
{
	struct json_object *v;

	if (!json_object_is_type(obj, json_type_object) ||
	    !json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_string))
		return false;
	*out = json_object_get_string(v);
	return true;
}

/* Reads the list again when the file is another one or has changed (the sync
 * daemon replaces it by renaming a new one over it). */
static void refresh_list(const char *path)
{
	struct stat sb;

	if (stat(path, &sb) != 0) {
		nmembers = 0;
		list_known = false;
		return;
	}
	if (list_known && same_file(&sb, &list_seen))
		return;
	list_seen = sb;
	list_known = true;
	nmembers = 0;
	struct json_object *list = tipc_read_json_object(path);
	if (!list)
		return;
	json_object_object_foreach(list, id, dev)
	{
		const char *ip;
		struct in_addr a;
		(void)id;
		if (nmembers < TIPC_MEMBERS_MAX && string_member(dev, "ip", &ip) &&
		    inet_pton(AF_INET, ip, &a) == 1)
			members[nmembers++] = a.s_addr;
	}
	json_object_put(list);
}

/* The main AP's MAC as the work-mode file gives it while the node is linked
 * to it: lower case, ':' between the bytes. False when there is none. */
static bool main_ap_mac(const char *path, char mac[18])
{
	struct json_object *wm = tipc_read_json_object(path);
	struct json_object *link;
	const char *cap;
	bool ok = false;

	if (!wm)
		return false;
	if (json_object_object_get_ex(wm, "link2ap", &link) &&
	    json_object_is_type(link, json_type_int) && json_object_get_int(link) != 0 &&
	    string_member(wm, "cap_mac", &cap) && strlen(cap) >= 17) {
		for (int i = 0; i < 17; i++)
			mac[i] = cap[i] == '-' ? ':' : (char)tolower((unsigned char)cap[i]);
		mac[17] = '\0';
		ok = true;
	}
	json_object_put(wm);
	return ok;
}

/* The address of a complete ARP entry for mac, or 0. */
static uint32_t arp_lookup(const char *mac)
{
	FILE *f = fopen(TIPC_ARP_TABLE, "re");
	char line[256];
	uint32_t found = 0;

	if (!f)
		return 0;
	if (!fgets(line, sizeof(line), f)) { /* the header */
		fclose(f);
		return 0;
	}
	while (!found && fgets(line, sizeof(line), f)) {
		char ip[16], hw[18];
		unsigned flags;
		struct in_addr a;
		if (sscanf(line, "%15s %*s %x %17s", ip, &flags, hw) != 3 ||
		    !(flags & TIPC_ARP_COMPLETE))
			continue;
		for (char *p = hw; *p; p++)
			*p = (char)tolower((unsigned char)*p);
		if (strcmp(hw, mac) == 0 && inet_pton(AF_INET, ip, &a) == 1)
			found = a.s_addr;
	}
	fclose(f);
	return found;
}

/* Looked up at most once per TIPC_MAIN_AP_CHECK_MS, however many datagrams
 * arrive from senders outside the list. */
static uint32_t main_ap_address(const struct tipc_config *cfg, int64_t now_ms)
{
	char mac[18];

	if (main_ap_checked && now_ms - main_ap_checked_ms < TIPC_MAIN_AP_CHECK_MS)
		return main_ap;
	main_ap_checked = true;
	main_ap_checked_ms = now_ms;
	main_ap = main_ap_mac(cfg->work_mode, mac) ? arp_lookup(mac) : 0;
	return main_ap;
}

bool tipc_members_allowed(const struct tipc_config *cfg, uint32_t addr, int64_t now_ms)
{
	refresh_list(cfg->devlist);
	for (unsigned i = 0; i < nmembers; i++)
		if (members[i] == addr)
			return true;
	return addr != 0 && main_ap_address(cfg, now_ms) == addr;
}
