/* Which nodes of the mesh run TIPC: the nodes of the sync daemon's device
 * list, by role, against the nodes heard from on the LAN. */
#include <tipc.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>

#include "tipc_internal.h"

/* far more than a mesh's list or a work-mode file; a larger file is not theirs */
#define TIPC_DEVLIST_MAX (256 * 1024)

struct json_object *tipc_read_json_object(const char *path)
{
	static char text[TIPC_DEVLIST_MAX + 1];
	struct stat sb;
	size_t len = 0;
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);

	if (fd < 0)
		return NULL;
	if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size > TIPC_DEVLIST_MAX) {
		close(fd);
		return NULL;
	}
	for (;;) {
		ssize_t n = read(fd, text + len, TIPC_DEVLIST_MAX - len);
		if (n <= 0)
			break;
		len += (size_t)n;
	}
	close(fd);
	text[len] = '\0';
	struct json_object *obj = json_tokener_parse(text);
	if (obj && !json_object_is_type(obj, json_type_object)) {
		json_object_put(obj);
		return NULL;
	}
	return obj;
}

static char role_letter(struct json_object *dev)
{
	struct json_object *role;

	if (!json_object_is_type(dev, json_type_object) ||
	    !json_object_object_get_ex(dev, "role", &role) ||
	    !json_object_is_type(role, json_type_string))
		return '\0';
	return json_object_get_string(role)[0];
}

static bool runs_tipc(const struct tipc_config *cfg, const char *id)
{
	return (cfg->id[0] && strcmp(cfg->id, id) == 0) || tipc_peers_heard(id);
}

/* Walks the devices of one role: *found counts them, the result says whether
 * all of them run TIPC. False when the list cannot be read. */
static bool role_runs_tipc(char letter, int *found)
{
	const struct tipc_config *cfg = tipc_layer_config();
	bool all = true;

	*found = 0;
	if (cfg->off)
		return false;
	struct json_object *list = tipc_read_json_object(cfg->devlist);
	if (!list)
		return false;
	json_object_object_foreach(list, id, dev)
	{
		if (role_letter(dev) != letter)
			continue;
		(*found)++;
		all &= runs_tipc(cfg, id);
	}
	json_object_put(list);
	return all;
}

bool check_all_re_enable_tipc(void)
{
	int found;

	return role_runs_tipc('R', &found);
}

bool check_fap_enable_tipc(void)
{
	int found;

	return role_runs_tipc('F', &found) && found > 0;
}
