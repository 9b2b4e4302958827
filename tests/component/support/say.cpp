// Writes a line where a daemon would: "console TEXT" reopens stdout and stderr on
// /dev/console, prints through stdio without flushing and waits to be killed (the line
// reaches the log only if the console is a terminal, as on the router);
// "syslog TEXT" logs TEXT at warning level to the daemon facility through syslog(3).
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
	if (argc == 3 && std::strcmp(argv[1], "console") == 0) {
		int fd = open("/dev/console", O_WRONLY | O_NOCTTY);
		if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
			return 1;
		std::printf("%s\n", argv[2]);
		for (;;)
			pause();
	}
	if (argc == 3 && std::strcmp(argv[1], "syslog") == 0) {
		openlog("lv-say", LOG_PID, LOG_DAEMON);
		syslog(LOG_WARNING, "%s", argv[2]);
		closelog();
		return 0;
	}
	std::fprintf(stderr, "usage: lv-sandbox-say console|syslog TEXT\n");
	return 2;
}
