#pragma once

/* The system information readers in one include. */
#include "sysinfo/devid.h"
#include "sysinfo/find_attr.h"
#include "sysinfo/proc_net.h"
#include "sysinfo/work_mode.h"
