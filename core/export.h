#pragma once

/* Functions and data the executable exports as dynamic symbols. Everything else
 * is hidden (-fvisibility=hidden). */
#define LV_EXPORT extern "C" __attribute__((visibility("default")))
/* For the definition of exported data: extern "C" { LV_VISIBLE int g_x = 1; } */
#define LV_VISIBLE __attribute__((visibility("default")))

/* Result convention of the daemon's operations. */
enum : int {
	LV_OK = 0,             /* done, or work under way */
	LV_FAIL = -1,          /* nothing could be done */
	LV_FAIL_REPORTED = -2, /* failed, and the failure was already reported */
};
