#pragma once

/* Process-wide state owned by start-up, and its option parsing. */

#include "core/export.h"

struct indicator;
struct tipc_messenger;
struct ubus_context;

/* Detection options of -b and -p: stored, with no further effect. */
struct dt_options {
	double b_value;
	int p_value;
};

LV_EXPORT struct dt_options g_dt_opt;

/* The daemon's only Indicator, and the messenger of the current bus
 * connection (replaced after every connection). */
extern struct indicator *g_indicator;
extern struct tipc_messenger *g_messenger;

/* After every (re)connection: restarts the Indicator with the messenger of
 * the new connection. An Indicator that could not publish itself is told in
 * the log and started again on the next connection. */
LV_EXPORT void ubus_connected_cb(struct ubus_context *ctx);

/* Reads the command line into g_dt_opt and the log level. Returns -1 to go
 * on, or the exit status (0 after -h, 1 after a refused option). */
int lv_parse_options(int argc, char **argv);
void print_usage(const char *prog);
