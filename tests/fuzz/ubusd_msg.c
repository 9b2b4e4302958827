/* Bus daemon message handling under arbitrary client bytes. The input is a
 * list of chunks, each [who] [length, 2 bytes BE] [bytes], written to a
 * client's socket and read by the daemon: bit 0 of who picks client A or B,
 * and with bit 1 set the bytes are written (who >> 2) + 1 times, so that a
 * short input can carry messages up to the size limit (large events and
 * notifications). Whatever does not parse as a chunk goes to client A as one
 * last chunk. Ids are sequential so that inputs can name the objects they
 * created. */
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/ubus/ubusd.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static void drain(int fd)
{
	char buf[65536];

	while (read(fd, buf, sizeof(buf)) > 0)
		;
}

static int unread(int fd)
{
	int n = 0;

	return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

/* The daemon reads a bounded number of frames per call, as per wake-up:
 * call it until it has taken everything written. */
static void read_all(struct ubusd_client *cl)
{
	int left = unread(cl->sock.fd);

	ubusd_client_read(cl);
	while (!cl->closing && left > 0 && unread(cl->sock.fd) < left) {
		left = unread(cl->sock.fd);
		ubusd_client_read(cl);
	}
}

static void feed(struct ubusd_client *cl, int fd, const uint8_t *p, size_t len)
{
	while (len > 0 && !cl->closing) {
		ssize_t n = write(fd, p, len);

		if (n <= 0)
			break;
		p += n;
		len -= (size_t)n;
		read_all(cl);
	}
	read_all(cl);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready;
	struct ubusd_client *cl[2];
	int sp[2][2];

	if (!ready) {
		signal(SIGPIPE, SIG_IGN);
		uloop_init();
		ubusd_use_sequential_ids();
		ready = true;
	}
	for (int i = 0; i < 2; i++) {
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sp[i]) < 0)
			return 0;
		cl[i] = ubusd_client_new(sp[i][0], 0, 0);
		if (!cl[i])
			return 0;
	}
	while (size >= 3) {
		int who = data[0] & 1;
		size_t len = (size_t)data[1] << 8 | data[2];

		if (len > size - 3)
			break;
		int times = data[0] & 2 ? (data[0] >> 2) + 1 : 1;

		for (int i = 0; i < times; i++) {
			feed(cl[who], sp[who][1], data + 3, len);
			drain(sp[0][1]);
			drain(sp[1][1]);
		}
		data += 3 + len;
		size -= 3 + len;
	}
	if (size)
		feed(cl[0], sp[0][1], data, size);
	ubusd_reset();
	close(sp[0][1]);
	close(sp[1][1]);
	return 0;
}
