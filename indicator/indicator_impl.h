#pragma once

/* Internals of the Indicator shared by its files and its tests. */

#include "indicator/indicator.h"

/* Directory of the is_online status file; tests point it elsewhere. */
extern const char *g_indicator_status_dir;

/* Delay before a satellite whose main AP stays lost counts itself offline. */
inline constexpr int NET_STATUS_LOST_MS = 8000;
