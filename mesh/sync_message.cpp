/*
 * Builds the outgoing "sync" messages and turns the bus answers and events that come back into
 * plain values for the messenger. Nothing is kept between calls: output goes into the caller's
 * blob buffer, and results are returned or written through pointers. The timestamp writer and its
 * parser are a pair, so a change to the array's shape in one must be matched in the other.
 */
#include "mesh/sync_message.h"

#include <iterator>

#include <time.h>

extern "C" {
#include <libubox/blobmsg.h>
}

#include "core/log.h"
#include "sysinfo/find_attr.h"

namespace
{

enum { ANSWER_CONN, ANSWER_SENT_AT, ANSWER_MAX };
const struct blobmsg_policy k_inet_answer_policy[] = {
        {.name = "conn", .type = BLOBMSG_TYPE_INT32},
        {.name = "sent_at", .type = BLOBMSG_TYPE_ARRAY},
};
static_assert(std::size(k_inet_answer_policy) == ANSWER_MAX);

/* "success" and "total" are part of the answer but never acted on */
enum { NOTIFY_ERRMSG, NOTIFY_MAX };
const struct blobmsg_policy k_notify_answer_policy[] = {
        {.name = "errmsg", .type = BLOBMSG_TYPE_STRING},
};
static_assert(std::size(k_notify_answer_policy) == NOTIFY_MAX);

} // namespace

void sync_build_message(struct blob_buf *buf, const char *opcode, const char *src_id,
                        const char *target, const char *role_name)
{
	// Drops whatever the buffer held, so a message still needed must be sent before this call.
	blob_buf_init(buf, 0);
	blobmsg_add_u8(buf, "include_myself", 0);
	blobmsg_add_string(buf, "opcode", opcode);
	void *data = blobmsg_open_table(buf, "data");
	void *params = blobmsg_open_table(buf, "params");
	if (src_id)
		blobmsg_add_string(buf, "src_id", src_id);
	add_sent_at(buf);
	// Nested tables close innermost first; the target keys added afterwards then land at top
	// level, beside "data".
	blobmsg_close_table(buf, params);
	blobmsg_close_table(buf, data);
	if (target)
		blobmsg_add_string(buf, "target_id", target);
	else
		blobmsg_add_string(buf, "target_type", role_name);
}

void add_sent_at(struct blob_buf *buf)
{
	struct timespec ts = {};
	if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
		ts = {};
	void *array = blobmsg_open_array(buf, "sent_at");
	blobmsg_add_u32(buf, "NULL", static_cast<uint32_t>(ts.tv_sec));
	blobmsg_add_u32(buf, "NULL", static_cast<uint32_t>(ts.tv_nsec));
	blobmsg_close_array(buf, array);
}

bool parse_sent_at(struct blob_attr *array, int64_t *sec, int64_t *nsec)
{
	uint32_t v[2] = {};
	size_t n = 0;
	struct blob_attr *cur;
	size_t rem;
	blobmsg_for_each_attr(cur, array, rem)
	{
		// Testing n first stops a third element from being written past v; the length test guards
		// the four-byte read.
		if (n == 2 || blobmsg_type(cur) != BLOBMSG_TYPE_INT32 ||
		    blobmsg_data_len(cur) < sizeof(uint32_t))
			return false;
		v[n++] = blobmsg_get_u32(cur);
	}
	// The outputs are written only on success, so a one-element array leaves the caller's values
	// untouched.
	if (n != 2)
		return false;
	*sec = v[0];
	*nsec = v[1];
	return true;
}

bool sync_read_event_sent_at(struct blob_attr *msg, int64_t *sec, int64_t *nsec)
{
	struct blob_attr *sent_at = util_find_attr(msg, BLOBMSG_TYPE_ARRAY, "sent_at", nullptr);
	return sent_at && parse_sent_at(sent_at, sec, nsec);
}

struct sync_inet_answer sync_read_inet_answer(struct blob_attr *msg)
{
	struct sync_inet_answer answer = {};
	struct blob_attr *result =
	        util_find_attr(msg, BLOBMSG_TYPE_TABLE, "data", "result", nullptr);
	if (!result) {
		LV_ERR("Invalid response");
		return answer;
	}
	LV_DBG("inet_request_cb", "Received inet response");
	// An attribute of the wrong type leaves its slot null, so a string "conn" counts as absent.
	struct blob_attr *tb[ANSWER_MAX] = {};
	(void)blobmsg_parse(k_inet_answer_policy, ANSWER_MAX, tb, blobmsg_data(result),
	                    static_cast<unsigned int>(blobmsg_data_len(result)));
	if (!tb[ANSWER_CONN]) {
		LV_ERR("Attr conn not found");
		return answer;
	}
	answer.usable = true;
	/* only the lowest bit counts: 3 reads as offline */
	answer.online = (blobmsg_get_u32(tb[ANSWER_CONN]) & 1) == 0;
	// A malformed timestamp does not spoil the answer: it stays usable, with has_sent_at false and
	// both times 0.
	if (tb[ANSWER_SENT_AT] && parse_sent_at(tb[ANSWER_SENT_AT], &answer.sec, &answer.nsec)) {
		answer.has_sent_at = true;
		LV_DBG("inet_request_cb", "Response %ld.%ld", static_cast<long>(answer.sec),
		       static_cast<long>(answer.nsec));
	}
	return answer;
}

bool sync_notify_answer_failed(struct blob_attr *msg)
{
	// An answer without a body names no failed target, so the messenger reports it as 0, carried.
	if (!msg)
		return false;
	struct blob_attr *tb[NOTIFY_MAX] = {};
	(void)blobmsg_parse(k_notify_answer_policy, NOTIFY_MAX, tb, blob_data(msg),
	                    static_cast<unsigned int>(blob_len(msg)));
	return tb[NOTIFY_ERRMSG] != nullptr;
}
