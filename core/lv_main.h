#pragma once

#include "core/export.h"

/* Process entry: start-up, the event loop, shut-down. Returns the exit status
 * (0, 1, or -1 when the file watch or the Indicator cannot be created). */
LV_EXPORT int lv_main(int argc, char **argv);
