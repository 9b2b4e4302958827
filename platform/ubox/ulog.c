/* ulog: settings are stored by ulog_open and applied lazily at the first message. */
#include <fcntl.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <libubox/ulog.h>

/* Sends printf-style messages to the kernel log, stderr or syslog, with the channels held as a bit
   mask so that one message can go to several. The stored settings use negative numbers and a null
   identity for "not chosen"; the first message that passes the threshold fills these in and opens
   syslog if needed. Closing only drops the syslog connection and the initialized flag, so a later
   message sets things up again from the same settings. */
static int _ulog_channels = -1;
static int _ulog_facility = -1;
static int _ulog_threshold = LOG_DEBUG;
static bool _ulog_initialized;
static bool _ulog_syslog_open;
static const char *_ulog_ident;
/* process name read from /proc, used when no identity was given */
static char _ulog_proc_name[32];

/* The result points to static storage because openlog keeps the pointer it is given instead of
   copying the string. */
static const char *ulog_default_ident(void)
{
	FILE *f = fopen("/proc/self/status", "re");
	char line[256];

	if (!f)
		return NULL;

	_ulog_proc_name[0] = '\0';
	while (fgets(line, sizeof(line), f)) {
		if (strncmp(line, "Name:", 5) != 0)
			continue;
		char *p = line + 5;

		p += strspn(p, " \t");
		p[strcspn(p, "\r\n")] = '\0';
		snprintf(_ulog_proc_name, sizeof(_ulog_proc_name), "%s", p);
		break;
	}
	fclose(f);
	return _ulog_proc_name[0] ? _ulog_proc_name : NULL;
}

static void ulog_defaults(void)
{
	if (_ulog_initialized)
		return;

	/* early boot: kernel log; a terminal: stderr; a service: syslog */
	if (_ulog_channels < 0 || _ulog_facility < 0) {
		const char *preinit = getenv("PREINIT");
		bool early = preinit && strcmp(preinit, "1") == 0;
		bool tty = !early && isatty(STDOUT_FILENO);

		if (_ulog_channels < 0)
			_ulog_channels = early ? ULOG_KMSG : tty ? ULOG_STDIO : ULOG_SYSLOG;
		if (_ulog_facility < 0)
			_ulog_facility = tty ? LOG_USER : LOG_DAEMON;
	}

	/* With stderr as the sole channel a missing identity stays null, so lines are printed without
	   a prefix. */
	if (!_ulog_ident && _ulog_channels != ULOG_STDIO)
		_ulog_ident = ulog_default_ident();

	if (_ulog_channels & ULOG_SYSLOG) {
		openlog(_ulog_ident, 0, _ulog_facility);
		_ulog_syslog_open = true;
	}

	_ulog_initialized = true;
}

void ulog_open(int channels, int facility, const char *ident)
{
	/* Closing first clears the initialized flag, so the new settings take effect at the next
	   message. The identity is kept as a pointer, so the caller's string must outlive its use
	   here. */
	ulog_close();

	_ulog_channels = channels;
	_ulog_facility = facility;
	_ulog_ident = ident;
}

void ulog_close(void)
{
	if (!_ulog_initialized)
		return;

	if (_ulog_syslog_open) {
		closelog();
		_ulog_syslog_open = false;
	}
	_ulog_initialized = false;
}

void ulog_threshold(int threshold)
{
	_ulog_threshold = threshold;
}

__attribute__((format(printf, 2, 0))) static void ulog_kmsg(int priority, const char *fmt,
                                                            va_list ap)
{
	int fd = open("/dev/kmsg", O_WRONLY | O_CLOEXEC | O_NOCTTY);
	char buf[1024];
	int len;

	if (fd < 0)
		return;

	/* The "<priority>" prefix is how /dev/kmsg receives the level of a record. */
	len = snprintf(buf, sizeof(buf), "<%d>", priority);
	if (_ulog_ident)
		len += snprintf(buf + len, sizeof(buf) - (size_t)len, "%s: ", _ulog_ident);
	if (len < (int)sizeof(buf))
		len += vsnprintf(buf + len, sizeof(buf) - (size_t)len, fmt, ap);
	/* snprintf returns the untruncated length, so len can exceed what buf holds. A 2000-byte
	   message is cut to the 1023 bytes really stored. */
	if (len > (int)sizeof(buf) - 1)
		len = (int)sizeof(buf) - 1;
	/* one write per record: the kernel takes each write as one message */
	if (write(fd, buf, (size_t)len) < 0) {
		/* nowhere left to report it */
	}
	close(fd);
}

__attribute__((format(printf, 1, 0))) static void ulog_stdio(const char *fmt, va_list ap)
{
	if (_ulog_ident)
		fprintf(stderr, "%s: ", _ulog_ident);
	vfprintf(stderr, fmt, ap);
}

void ulog(int priority, const char *fmt, ...)
{
	va_list ap;

	/* Larger numbers are less severe: with a threshold of LOG_WARNING (4), LOG_NOTICE (5) is
	   dropped before any setup happens. */
	if (priority > _ulog_threshold)
		return;

	ulog_defaults();

	if (_ulog_channels & ULOG_KMSG) {
		/* Each channel restarts the argument list, since a va_list cannot be reused after a
		   v*printf call has walked it. */
		va_start(ap, fmt);
		ulog_kmsg(priority, fmt, ap);
		va_end(ap);
	}

	if (_ulog_channels & ULOG_STDIO) {
		va_start(ap, fmt);
		ulog_stdio(fmt, ap);
		va_end(ap);
	}

	if (_ulog_channels & ULOG_SYSLOG) {
		va_start(ap, fmt);
		vsyslog(priority, fmt, ap);
		va_end(ap);
	}
}
