/* The status-file readers' parsing: the input as JSON text (as /tmp/work_mode
 * and /tmp/group-info are loaded) and the same bytes as an untrusted blob
 * table, through the member analysis and the path lookup. */
#include <cstdint>
#include <cstring>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}

#include "blob_input.h"
#include "core/log.h"
#include "sysinfo/find_attr.h"
#include "sysinfo/work_mode.h"

namespace
{

void parse_all(struct blob_attr *table)
{
	work_mode_info info{ROLE_UNKNOWN, ROLE_UNKNOWN, nullptr};
	sysinfo::work_mode_parse(&info, table);
	if (info.cap_mac && strlen(info.cap_mac) > 17)
		__builtin_trap();
	work_mode_info gi{ROLE_UNKNOWN, ROLE_UNKNOWN, nullptr};
	(void)sysinfo::group_info_parse(&gi, table);
	(void)util_find_attr(table, BLOBMSG_TYPE_STRING, "a", "b", "c", nullptr);
	(void)util_find_attr(table, BLOBMSG_TYPE_INT32, "link2ap", nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool quiet = (lv_log_set_level(0), true);
	(void)quiet;

	read_blob_input(data, size, parse_all);
	return 0;
}
