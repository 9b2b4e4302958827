#pragma once

#include "core/export.h"

/* The node's 40-character device identity, printed by "fwident DEV_ID"; null
 * when it cannot be had (the next call tries again). Once read it is cached
 * for the life of the process. */
LV_EXPORT const char *util_get_devid(void);

namespace sysinfo
{
/* util_get_devid running argv (argv[0] looked up in PATH) instead */
const char *devid_read(const char *const argv[]) noexcept;
/* drops the cached identity (tests only) */
void devid_forget() noexcept;
} // namespace sysinfo
