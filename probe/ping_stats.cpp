#include "probe/ping_stats.h"

struct ping_stats g_ping_stats = {
        .runs = 0,
        .sent = 0,
        .send_failures = 0,
        .replies = 0,
        .dropped = 0,
        .timeouts = 0,
        .last_rtt_ms = -1.0,
        .last_reply_ms = -1,
};
