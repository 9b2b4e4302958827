#pragma once

#include "core/export.h"

/* The node's 40-character device identity, printed by "fwident DEV_ID"; null
 * when it cannot be had (the next call tries again). Once read it is cached
 * for the life of the process. A program still running after
 * k_devid_timeout_ms is ended; what it printed by then is judged as usual. */
LV_EXPORT const char *util_get_devid(void);

namespace sysinfo
{
/* How long the program may take before it is ended and the call fails. */
constexpr int k_devid_timeout_ms = 5000;
/* util_get_devid running argv (argv[0] looked up in PATH) instead */
const char *devid_read(const char *const argv[], int timeout_ms = k_devid_timeout_ms) noexcept;
/* drops the cached identity (tests only) */
void devid_forget() noexcept;
} // namespace sysinfo
