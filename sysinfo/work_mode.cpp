#include "sysinfo/work_mode.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}

#include "core/log.h"
#include "sysinfo/find_attr.h"
#include "sysinfo/status_file.h"

namespace
{

constexpr const char *k_work_mode_path = "/tmp/work_mode";
constexpr const char *k_status_dir = "/tmp";
/* the JSON status files hold a few short members */
constexpr size_t k_json_file_max = 64 * 1024;

/* Holds the parsed JSON of one call; re-initialised by every call. */
struct blob_buf g_json_buf;
/* Where the cap_mac pointers handed out point. */
char g_cap_mac[18];

enum {
	WM_WORK_MODE,
	WM_LINK2AP,
	WM_CAP_MAC,
	WM_NET_TYPE,
	__WM_MAX,
};

// The order must follow the enum above, since blobmsg_parse stores the match for entry i in tb[i].
// A member of another type than given here stays null, as if absent.
const struct blobmsg_policy k_work_mode_policy[] = {
        {"work_mode", BLOBMSG_TYPE_STRING},
        {"link2ap", BLOBMSG_TYPE_INT32},
        {"cap_mac", BLOBMSG_TYPE_STRING},
        {"net_type", BLOBMSG_TYPE_STRING},
};
static_assert(sizeof(k_work_mode_policy) / sizeof(k_work_mode_policy[0]) == __WM_MAX);

void info_reset(struct work_mode_info *info) noexcept
{
	info->role = ROLE_UNKNOWN;
	info->net_type = ROLE_UNKNOWN;
	info->cap_mac = nullptr;
}

/* Normalises the MAC into the shared buffer: at most 17 characters, '-' as
 * ':', lower case. A shorter text is copied as far as it goes. */
const char *store_cap_mac(const char *mac) noexcept
{
	size_t i = 0;
	// The bound keeps the 18th byte for the terminator: "AA-BB-CC-DD-EE-FF" fills indexes 0 to 16
	// as "aa:bb:cc:dd:ee:ff" and the zero goes to index 17.
	for (; i < sizeof(g_cap_mac) - 1 && mac[i]; i++) {
		char c = mac[i] == '-' ? ':' : mac[i];
		g_cap_mac[i] = static_cast<char>(tolower(static_cast<unsigned char>(c)));
	}
	g_cap_mac[i] = '\0';
	return g_cap_mac;
}

/* Loads a JSON object file into the shared buffer; false with errno set when
 * it cannot. */
bool load_json(const char *path) noexcept
{
	return status_file_load_json(&g_json_buf, path, k_json_file_max);
}

int parse_work_mode_file(struct work_mode_info *info, const char *path) noexcept
{
	if (!load_json(path)) {
		int err = errno;
		LV_ERR_T("parse_work_mode_file", "Read %s: %s", path, strerror(err));
		LV_ERR("Failed to parse work_mode");
		blob_buf_free(&g_json_buf);
		return -1;
	}
	sysinfo::work_mode_parse(info, g_json_buf.head);
	LV_DBG("parse_work_mode_file", "Work_mode parsed");
	blob_buf_free(&g_json_buf);
	return 0;
}

/* 1 when the binding flag file holds a positive integer, else 0. */
bool is_binded(const char *path) noexcept
{
	FILE *fp = status_file_fopen(path);
	if (!fp)
		return false;
	char text[32] = {};
	size_t n = fread(text, 1, sizeof(text) - 1, fp);
	fclose(fp);
	text[n] = '\0';
	char *end = nullptr;
	errno = 0;
	// Leading digits are enough: "1\n" gives 1 and counts as bound, while "0", "-1" and an empty
	// file do not. A number too large saturates and still counts as positive.
	long long v = strtoll(text, &end, 10);
	if (end == text)
		return false; /* no integer */
	return v > 0;
}

node_mode read_sys_mode(const char *path) noexcept
{
	FILE *fp = status_file_fopen(path);
	if (!fp) {
		int err = errno;
		LV_ERR_T("util_get_mode", "Failed to open %s: %s", path, strerror(err));
		return MODE_UNKNOWN;
	}
	int c = fgetc(fp);
	fclose(fp);
	return sysinfo::mode_from_sys_byte(c);
}

} // namespace

namespace sysinfo
{

void work_mode_parse(struct work_mode_info *info, struct blob_attr *table) noexcept
{
	struct blob_attr *tb[__WM_MAX] = {};
	(void)blobmsg_parse(k_work_mode_policy, __WM_MAX, tb, blobmsg_data(table),
	                    static_cast<unsigned int>(blobmsg_data_len(table)));
	if (tb[WM_WORK_MODE])
		info->role = node_role_from_text(blobmsg_get_string(tb[WM_WORK_MODE]));
	// The MAC counts when link2ap is non-zero; otherwise cap_mac keeps the null from the caller's
	// reset and the shared buffer is not touched.
	if (tb[WM_LINK2AP] && blobmsg_get_u32(tb[WM_LINK2AP]) != 0 && tb[WM_CAP_MAC])
		info->cap_mac = store_cap_mac(blobmsg_get_string(tb[WM_CAP_MAC]));
	if (tb[WM_NET_TYPE])
		info->net_type = node_role_from_text(blobmsg_get_string(tb[WM_NET_TYPE]));
}

int work_mode_read(struct work_mode_info *info, const char *path) noexcept
{
	info_reset(info);
	if (parse_work_mode_file(info, path) != 0)
		return -1;
	LV_DBG("util_get_work_mode", "Work mode: role=%s cap_mac=%s net_type=%s",
	       node_role_name(info->role), lv_log_escape(info->cap_mac).text,
	       node_role_name(info->net_type));
	return 0;
}

bool group_info_parse(struct work_mode_info *info, struct blob_attr *table) noexcept
{
	struct blob_attr *role = util_find_attr(table, BLOBMSG_TYPE_STRING, "role", nullptr);
	if (!role)
		return false;
	if (!info)
		return true;
	// Within a group a plain access point is reported as the main one: "AP" maps to ROLE_AP by its
	// first letter, then both fields become ROLE_FAP. An unrecognised role text leaves info
	// unchanged, yet the result is still true.
	switch (node_role_from_text(blobmsg_get_string(role))) {
	case ROLE_AP:
	case ROLE_FAP:
		info->role = ROLE_FAP;
		info->net_type = ROLE_FAP;
		info->cap_mac = nullptr;
		break;
	case ROLE_RE:
		info->role = ROLE_RE;
		info->net_type = ROLE_RE;
		break;
	default:
		break;
	}
	return true;
}

node_mode mode_read(struct work_mode_info *info, const char *dir) noexcept
{
	char path[256];
	if (info)
		info_reset(info);

	snprintf(path, sizeof(path), "%s/group-info", dir);
	if (!load_json(path)) {
		int err = errno;
		LV_ERR_T("util_get_mode", "Failed to open %s: %s", path, strerror(err));
		blob_buf_free(&g_json_buf);
		return MODE_UNKNOWN;
	}
	bool found = group_info_parse(info, g_json_buf.head);
	blob_buf_free(&g_json_buf);
	// A missing role is not final: a positive is_binded still lets sys_mode decide the mode, with
	// info left all unknown. When a role is present, is_binded is not read.
	if (!found) {
		LV_ERR("No role attr found in group-info");
		snprintf(path, sizeof(path), "%s/is_binded", dir);
		if (!is_binded(path))
			return MODE_UNKNOWN;
		LV_NOTE("OB: 1.0 -> 2.0");
	}
	snprintf(path, sizeof(path), "%s/sys_mode", dir);
	return read_sys_mode(path);
}

} // namespace sysinfo

LV_EXPORT int util_get_work_mode(struct work_mode_info *info)
{
	// Gives the reader somewhere to write when the caller passes null; a MAC found then still
	// overwrites the shared buffer.
	struct work_mode_info unused;
	return sysinfo::work_mode_read(info ? info : &unused, k_work_mode_path);
}

LV_EXPORT node_mode util_get_mode(struct work_mode_info *info)
{
	return sysinfo::mode_read(info, k_status_dir);
}
