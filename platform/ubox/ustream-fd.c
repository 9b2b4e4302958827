/*
 * ustream on a file descriptor. The fd is watched edge-triggered, so input
 * is read until the kernel has no more (or the buffer is full); what is
 * watched follows the stream's state (see ustream_fd_update).
 */
#include <errno.h>
#include <unistd.h>

#include <libubox/ustream.h>

static struct ustream_fd *to_fd_stream(struct ustream *s)
{
	return container_of(s, struct ustream_fd, stream);
}

/* watch input unless paused or finished, output while some is queued */
static void ustream_fd_update(struct ustream *s)
{
	struct ustream_fd *sf = to_fd_stream(s);
	unsigned int flags = ULOOP_EDGE_TRIGGER | ULOOP_ERROR_CB;

	if (!s->read_blocked && !s->eof)
		flags |= ULOOP_READ;
	if (s->w.data_bytes && !s->write_error)
		flags |= ULOOP_WRITE;

	if (!(flags & ULOOP_EVENT_MASK)) {
		uloop_fd_delete(&sf->fd);
		return;
	}
	/* re-adding also makes epoll report input that is already waiting */
	if (!sf->fd.registered || sf->fd.flags != flags)
		uloop_fd_add(&sf->fd, flags);
}

static void ustream_fd_read_pending(struct ustream_fd *sf)
{
	struct ustream *s = &sf->stream;

	while (!s->read_blocked && !s->eof) {
		int maxlen;
		char *buf = ustream_reserve(s, 1, &maxlen);
		ssize_t len;

		if (!buf) {
			s->read_blocked |= READ_BLOCKED_FULL;
			break;
		}
		len = read(sf->fd.fd, buf, (size_t)maxlen);
		if (len < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN || errno == EWOULDBLOCK)
				break;
			len = 0; /* a hard read error ends the input like EOF */
		}
		if (len == 0) {
			s->eof = true;
			if (!s->w.data_bytes)
				s->eof_write_done = true;
			ustream_state_change(s);
			break;
		}
		ustream_fill_read(s, (int)len);
		/* each chunk is reported before reading on: the owner sees its
		 * data while eof is still false, and may pause or consume */
		if (s->notify_read)
			s->notify_read(s, s->r.data_bytes);
	}
}

static int ustream_fd_write(struct ustream *s, const char *buf, int buflen, bool more)
{
	struct ustream_fd *sf = to_fd_stream(s);
	ssize_t len;

	(void)more;
	if (buflen <= 0)
		return 0;

	do {
		len = write(sf->fd.fd, buf, (size_t)buflen);
	} while (len < 0 && errno == EINTR);

	if (len < 0) {
		if (errno != EAGAIN && errno != EWOULDBLOCK)
			return -1;
		len = 0;
	}
	/* the rest is queued by the caller, which then has the watch updated */
	return (int)len;
}

static void ustream_uloop_cb(struct uloop_fd *fd, unsigned int events)
{
	struct ustream_fd *sf = container_of(fd, struct ustream_fd, fd);
	struct ustream *s = &sf->stream;
	bool error = fd->error;

	/* on hang-up, read anyway: that is how a drained pipe reports its end */
	if ((events & ULOOP_READ) || error)
		ustream_fd_read_pending(sf);
	if (events & ULOOP_WRITE)
		ustream_write_pending(s);

	/* error or hang-up: nothing more can be written */
	if (error && !s->write_error) {
		s->write_error = true;
		ustream_state_change(s);
	}
	ustream_fd_update(s);
}

static void ustream_fd_free(struct ustream *s)
{
	uloop_fd_delete(&to_fd_stream(s)->fd);
}

void ustream_fd_init(struct ustream_fd *sf, int fd)
{
	struct ustream *s = &sf->stream;

	ustream_init_defaults(s);
	sf->fd.fd = fd;
	sf->fd.cb = ustream_uloop_cb;
	s->set_read_blocked = ustream_fd_update;
	s->write = ustream_fd_write;
	s->free = ustream_fd_free;
	s->poll = NULL;
	ustream_fd_update(s);
}
