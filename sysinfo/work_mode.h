#pragma once

#include <array>
#include <cstddef>

#include "core/export.h"

struct blob_attr;

/* What the node is. The same values code the network type. Bit 1 (mask 2) is
 * set for the access-point roles. */
typedef int node_role;
enum : int {
	ROLE_UNKNOWN = 0,
	ROLE_RE = 1,
	ROLE_AP = 2,
	ROLE_FAP = 3,
};
constexpr int ROLE_AP_MASK = 2;

/* Operating mode, from /tmp/sys_mode. */
typedef int node_mode;
enum : int {
	MODE_UNKNOWN = 0,
	MODE_ROUTER = 1,
	MODE_AP = 2,
};

/* Display names for log lines and bus replies, indexed by value. */
inline constexpr std::array<const char *, 4> k_node_role_names = {"Unknown", "RE", "AP", "FAP"};
inline constexpr std::array<const char *, 3> k_node_mode_names = {"Unknown", "Router", "AP"};
static_assert(k_node_role_names.size() == ROLE_FAP + 1);
static_assert(k_node_mode_names.size() == MODE_AP + 1);

/* The display name, "Unknown" for a value outside the table. */
constexpr const char *node_role_name(int role) noexcept
{
	return role >= 0 && role < static_cast<int>(k_node_role_names.size())
	               ? k_node_role_names[static_cast<size_t>(role)]
	               : k_node_role_names[ROLE_UNKNOWN];
}
constexpr const char *node_mode_name(int mode) noexcept
{
	return mode >= 0 && mode < static_cast<int>(k_node_mode_names.size())
	               ? k_node_mode_names[static_cast<size_t>(mode)]
	               : k_node_mode_names[MODE_UNKNOWN];
}

/* Role by the first letter of a role or network-type text, 'A' to 'R'. */
inline constexpr std::array<node_role, 18> role_letter_table = {
        ROLE_AP,      /* A */
        ROLE_UNKNOWN, /* B */
        ROLE_UNKNOWN, /* C */
        ROLE_UNKNOWN, /* D */
        ROLE_UNKNOWN, /* E */
        ROLE_FAP,     /* F */
        ROLE_UNKNOWN, /* G */
        ROLE_AP,      /* H */
        ROLE_UNKNOWN, /* I */
        ROLE_UNKNOWN, /* J */
        ROLE_UNKNOWN, /* K */
        ROLE_UNKNOWN, /* L */
        ROLE_UNKNOWN, /* M */
        ROLE_UNKNOWN, /* N */
        ROLE_UNKNOWN, /* O */
        ROLE_UNKNOWN, /* P */
        ROLE_UNKNOWN, /* Q */
        ROLE_RE,      /* R */
};
static_assert(role_letter_table.size() == 'R' - 'A' + 1);

/* Classifies a text by its first character; null or empty is unknown. */
constexpr node_role node_role_from_text(const char *text) noexcept
{
	if (!text || text[0] < 'A' || text[0] > 'R')
		return ROLE_UNKNOWN;
	return role_letter_table[static_cast<size_t>(text[0] - 'A')];
}

struct work_mode_info {
	node_role role;
	node_role net_type;
	/* MAC of the main access point, 17 lower-case characters with colons;
	 * points into a process-wide buffer that the next call that finds a MAC
	 * overwrites. Null when not linked. */
	const char *cap_mac;
};

/* Reads /tmp/work_mode. 0, or -1 when it cannot be read as JSON (info is then
 * all unknown). */
LV_EXPORT int util_get_work_mode(struct work_mode_info *info);
/* Reads /tmp/group-info, /tmp/is_binded and /tmp/sys_mode. The mode is known
 * only for a bound node. info may be null. */
LV_EXPORT node_mode util_get_mode(struct work_mode_info *info);

/* Forms with the file locations as parameters, for tests and fuzzers. The
 * exported readers use the fixed paths under /tmp. */
namespace sysinfo
{
/* util_get_work_mode on the JSON file at path */
[[nodiscard]] int work_mode_read(struct work_mode_info *info, const char *path) noexcept;
/* the member analysis of a parsed work_mode table (a buffer's root or any
 * blobmsg table); info must be reset by the caller */
void work_mode_parse(struct work_mode_info *info, struct blob_attr *table) noexcept;
/* util_get_mode with group-info, is_binded and sys_mode in directory dir */
node_mode mode_read(struct work_mode_info *info, const char *dir) noexcept;
/* the role decision on a parsed group-info table: true when a string "role"
 * was found (info, if given, then filled) */
bool group_info_parse(struct work_mode_info *info, struct blob_attr *table) noexcept;
/* mode by the first byte of sys_mode (EOF gives MODE_UNKNOWN) */
constexpr node_mode mode_from_sys_byte(int c) noexcept
{
	switch (c) {
	case 'R':
	case 'r':
		return MODE_ROUTER;
	case 'A':
	case 'a':
		return MODE_AP;
	default:
		return MODE_UNKNOWN;
	}
}
} // namespace sysinfo
