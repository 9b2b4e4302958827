#include "core/lv_main.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libubox/ulog.h>
#include <libubox/uloop.h>
}

#include "core/bus.h"
#include "core/log.h"
#include "core/lv_main_impl.h"
#include "indicator/indicator.h"
#include "mesh/tipc_messenger.h"
#include "watch/file_watch.h"

struct indicator *g_indicator;
struct tipc_messenger *g_messenger;

namespace
{

constexpr const char *k_console = "/dev/console";

/* Points stdout and stderr at the system console. The console is opened once
 * and duplicated onto both, so that a failure leaves the streams as they
 * were, and without making it the controlling terminal. */
void redirect_console()
{
	int fd = open(k_console, O_WRONLY | O_APPEND | O_NOCTTY);
	if (fd < 0 || dup2(fd, STDERR_FILENO) < 0 || dup2(fd, STDOUT_FILENO) < 0) {
		int err = errno;
		fprintf(stderr, "%s: Failed to redirect stdout/stderr to %s: %s", g_log_ident,
		        k_console, strerror(err));
	}
	if (fd > STDERR_FILENO)
		close(fd);
}

} // namespace

LV_EXPORT void ubus_connected_cb(struct ubus_context *ctx)
{
	if (indicator_running(g_indicator))
		indicator_stop(g_indicator);
	/* calls of the old connection are never answered: its messenger goes */
	if (g_messenger) {
		tipc_messenger_free(g_messenger);
		g_messenger = nullptr;
	}
	g_messenger = tipc_messenger_alloc(ctx);
	if (indicator_start(g_indicator, ctx, g_messenger ? &g_messenger->head : nullptr) != 0)
		LV_WARN("Indicator runs without its bus interface until the next connection");
}

LV_EXPORT int lv_main(int argc, char **argv)
{
	ulog_open(ULOG_SYSLOG, LOG_DAEMON, nullptr);
	ulog_threshold(g_log_level);
	redirect_console();

	int rc = lv_parse_options(argc, argv);
	if (rc >= 0)
		return rc;

	LV_DBG("lv_main", "-- initializing --");
	if (file_watch_init() != 0) {
		LV_ERR("Failed to initialize inotify");
		return -1;
	}
	g_indicator = indicator_alloc();
	if (!g_indicator) {
		LV_ERR("Failed to allocate Indicator");
		file_watch_destroy();
		return -1;
	}
	LV_INFO("-- running --");

	uloop_init();
	(void)lv_ubus_init(ubus_connected_cb);
	uloop_run();

	indicator_stop(g_indicator);
	/* while the bus is still open: this removes "lv.inet" */
	if (g_messenger) {
		tipc_messenger_free(g_messenger);
		g_messenger = nullptr;
	}
	lv_ubus_destroy();
	uloop_done();
	LV_INFO("-- done --");
	indicator_free(g_indicator);
	g_indicator = nullptr;
	file_watch_destroy();
	LV_DBG("lv_main", "-- destroyed --");
	return 0;
}
