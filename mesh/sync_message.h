#pragma once

#include <cstdint>

struct blob_attr;
struct blob_buf;

/* The messages the sync messenger exchanges through the sync daemon: what it
 * hands to "sync", and how it reads what peers and the daemon send back. The
 * readers take bytes from the bus: they never read outside the attribute
 * given and treat anything malformed as missing. */

/* The message of a call of "sync" "send"/"request", in buf: include_myself,
 * opcode, data.params (src_id when known, sent_at), then target_id when a
 * target is given, else target_type = role_name. */
void sync_build_message(struct blob_buf *buf, const char *opcode, const char *src_id,
                        const char *target, const char *role_name);

/* "sent_at" as an array of two u32 named "NULL": CLOCK_MONOTONIC s and ns, cut
 * to 32 bits each (both 0 when the clock cannot be read). */
void add_sent_at(struct blob_buf *buf);
/* An array of exactly two 32-bit integers: seconds and nanoseconds. */
[[nodiscard]] bool parse_sent_at(struct blob_attr *array, int64_t *sec, int64_t *nsec);

/* A peer's "up"/"down" message: its top-level "sent_at", when usable. A
 * missing key logs the path lookup's ERR line. */
[[nodiscard]] bool sync_read_event_sent_at(struct blob_attr *msg, int64_t *sec, int64_t *nsec);

/* The daemon's answer to an Internet-state request: data.result with "conn"
 * and "sent_at". Logs "Invalid response" / "Attr conn not found" for an
 * unusable one. */
struct sync_inet_answer {
	bool usable;
	bool online; /* bit 0 of "conn" clear */
	bool has_sent_at;
	int64_t sec;
	int64_t nsec;
};
struct sync_inet_answer sync_read_inet_answer(struct blob_attr *msg);

/* The daemon's answer to a broadcast: true when it names a failed target
 * ("errmsg"). */
[[nodiscard]] bool sync_notify_answer_failed(struct blob_attr *msg);
