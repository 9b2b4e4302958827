/* The sync messenger's readers of what peers and the sync daemon send: the
 * input as JSON text (as the bus tools send it) and the same bytes as an
 * untrusted blob, as a bus message's data. */
#include <cstdint>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}

#include "blob_input.h"
#include "core/log.h"
#include "mesh/sync_message.h"

namespace
{

void read_all(struct blob_attr *msg)
{
	int64_t sec = -1;
	int64_t nsec = -1;
	if (sync_read_event_sent_at(msg, &sec, &nsec) &&
	    (sec < 0 || sec > UINT32_MAX || nsec < 0 || nsec > UINT32_MAX))
		__builtin_trap();
	struct sync_inet_answer a = sync_read_inet_answer(msg);
	if (a.has_sent_at && !a.usable)
		__builtin_trap();
	(void)sync_notify_answer_failed(msg);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool quiet = (lv_log_set_level(0), true);
	(void)quiet;

	read_blob_input(data, size, read_all);
	return 0;
}
