#pragma once

#include "core/export.h"

/* The node's 40-character device identity, printed by "fwident DEV_ID"; null
 * when it cannot be had. Once read it is cached for the life of the process.
 * A program still running after k_devid_timeout_ms is ended; what it printed
 * by then is judged as usual. The loop waits for the program at most once per
 * k_devid_retry_ms: after a failure, calls within that time return null at
 * once (a broken or hanging program would stall every message and device
 * lookup otherwise). */
LV_EXPORT const char *util_get_devid(void);

namespace sysinfo
{
/* How long the program may take before it is ended and the call fails. */
constexpr int k_devid_timeout_ms = 5000;
/* How long a failed read stands before the program is run again. */
constexpr int k_devid_retry_ms = 30000;
/* util_get_devid with argv (argv[0] looked up in PATH) and this bound */
const char *devid_get(const char *const argv[], int timeout_ms) noexcept;
/* One read of argv, whatever failed before; caches a valid identity. */
const char *devid_read(const char *const argv[], int timeout_ms = k_devid_timeout_ms) noexcept;
/* drops the cached identity and the last failure (tests only) */
void devid_forget() noexcept;
} // namespace sysinfo
