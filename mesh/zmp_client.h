#pragma once

#include <cstdint>
#include <type_traits>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
#include <libubox/ustream.h>
}

#include "core/export.h"

/* Runs the management-protocol client `zmpcli` as a child: one JSON request
 * line on its stdin, JSON answers line by line from its stdout, and how it
 * ended. At most one child per client at a time. Embedded in its owner, which
 * finds itself from the client's address in the callbacks.
 *
 * Only the event-loop thread touches it. */

struct zmp_client;

/* Once per answer line that is a JSON object; the table is valid until the
 * next line or the end of the child. */
typedef void (*zmp_data_cb)(struct zmp_client *client, struct blob_attr *data);
/* At most once per send: 0 the child exited with status 0; 2 it exited with
 * another status, was ended by a signal, or wrote a line that is no JSON
 * object; 3 the answer time-out expired. */
typedef void (*zmp_finished_cb)(struct zmp_client *client, int code);

enum : int {
	ZMP_DONE = 0,
	ZMP_FAILED = 2,
	ZMP_TIMEOUT = 3,
};

/* Longest answer line, and most output bytes taken from one child. */
inline constexpr int ZMP_LINE_MAX = 4096;
inline constexpr uint32_t ZMP_OUTPUT_MAX = 65536;

struct zmp_client {
	zmp_data_cb data_cb;         /* set by the owner */
	zmp_finished_cb finished_cb; /* set by the owner */
	bool busy;                   /* a child runs */
	bool finished;               /* finished_cb called for this send */
	struct ustream_fd stdin_stream;
	struct ustream_fd stdout_stream;
	struct uloop_process proc;
	struct uloop_timeout timeout;
	struct blob_buf response;
	/* Our own additions: a child that outlives SIGTERM is killed, and one
	 * that writes without end is stopped. */
	struct uloop_timeout kill_timer;
	uint32_t output_bytes;
	int line_len;
	bool line_skip; /* dropping the rest of an overlong line */
	char line[ZMP_LINE_MAX + 1];
};

static_assert(std::is_standard_layout_v<zmp_client>);

/* Sets the handlers, closes nothing; data_cb and finished_cb are left alone. */
LV_EXPORT void zmp_init(struct zmp_client *client);
/* addr: the peer in network byte order, 0 for none (then no account either).
 * data: a table or null ("{}" is sent). timeout_s <= 0: no answer time-out.
 * 0 child started; 1 it could not be created; 2 busy. */
LV_EXPORT int zmp_send(struct zmp_client *client, uint32_t addr, const char *code,
                       struct blob_attr *data, int timeout_s);
/* 0 after sending SIGTERM to the running child; -1 when none runs. */
LV_EXPORT int zmp_finish(struct zmp_client *client);

/* Ends a running child at once (SIGKILL, reaped) and releases the streams
 * and timers, without a report: for an owner that goes away. */
void zmp_release(struct zmp_client *client);

/* Internals, for the tests. */

/* The account file the child reads. */
extern const char *g_zmp_account_file;
/* How long a child may take to end after SIGTERM before it is killed. */
inline constexpr int ZMP_KILL_DELAY_MS = 2000;
