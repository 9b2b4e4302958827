/*
 * Generic part of ustream: read and write buffer lists, consuming input,
 * buffered writes and the deferred state notification. The stream kind
 * (ustream-fd.c) moves the bytes.
 *
 * A buffer list is a singly linked chain from `head` (oldest data) to
 * `tail`; `data_tail` is the buffer being filled, always the last one.
 * Emptied buffers are freed except the last, which is reset in place.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libubox/ustream.h>

#define USTREAM_READ_BUFFER_LEN  4096
#define USTREAM_WRITE_BUFFER_LEN 256
#define USTREAM_PRINTF_STACK     256

/* the kind re-evaluates what it waits for: input unless paused, output while queued */
static void ustream_watch_changed(struct ustream *s)
{
	if (s->set_read_blocked)
		s->set_read_blocked(s);
}

static void ustream_state_change_cb(struct uloop_timeout *t)
{
	struct ustream *s = container_of(t, struct ustream, state_change);

	if (s->write_error && s->w.data_bytes) {
		/* nobody will take this output any more */
		struct ustream_buf *buf = s->w.head;

		while (buf) {
			struct ustream_buf *next = buf->next;

			free(buf);
			buf = next;
		}
		s->w.head = s->w.data_tail = s->w.tail = NULL;
		s->w.buffers = 0;
		s->w.data_bytes = 0;
		ustream_watch_changed(s);
	}
	if (s->eof && !s->w.data_bytes)
		s->eof_write_done = true;

	/* last: the callback may free the stream */
	if (s->notify_state)
		s->notify_state(s);
}

void ustream_state_change(struct ustream *s)
{
	uloop_timeout_set(&s->state_change, 0);
}

static void ustream_init_list(struct ustream_buf_list *l, int buffer_len, int max_buffers)
{
	if (l->buffer_len <= 0)
		l->buffer_len = buffer_len;
	if (l->min_buffers <= 0)
		l->min_buffers = 1;
	if (l->max_buffers == 0)
		l->max_buffers = max_buffers;
	l->head = l->data_tail = l->tail = NULL;
	l->data_bytes = 0;
	l->buffers = 0;
}

void ustream_init_defaults(struct ustream *s)
{
	ustream_init_list(&s->r, USTREAM_READ_BUFFER_LEN, 1);
	/* negative max_buffers: no limit */
	ustream_init_list(&s->w, USTREAM_WRITE_BUFFER_LEN, -1);
	memset(&s->state_change, 0, sizeof(s->state_change));
	s->state_change.cb = ustream_state_change_cb;
	s->write_error = false;
	s->eof = false;
	s->eof_write_done = false;
	s->read_blocked = 0;
}

static void ustream_free_list(struct ustream_buf_list *l)
{
	struct ustream_buf *buf = l->head;

	while (buf) {
		struct ustream_buf *next = buf->next;

		free(buf);
		buf = next;
	}
	l->head = l->data_tail = l->tail = NULL;
	l->data_bytes = 0;
	l->buffers = 0;
}

void ustream_free(struct ustream *s)
{
	if (s->free)
		s->free(s);
	uloop_timeout_cancel(&s->state_change);
	ustream_free_list(&s->r);
	ustream_free_list(&s->w);
	s->write_error = false;
	s->eof = false;
	s->eof_write_done = false;
	s->read_blocked = 0;
}

static bool ustream_is_string(struct ustream *s, struct ustream_buf_list *l)
{
	return l == &s->r && s->string_data;
}

static void ustream_buf_reset(struct ustream *s, struct ustream_buf_list *l,
                              struct ustream_buf *buf)
{
	buf->data = buf->tail = buf->head;
	if (ustream_is_string(s, l))
		*buf->tail = '\0';
}

static struct ustream_buf *ustream_alloc_buf(struct ustream *s, struct ustream_buf_list *l)
{
	struct ustream_buf *buf;

	if (l->max_buffers > 0 && l->buffers >= l->max_buffers)
		return NULL;

	/* string mode: one spare byte past the end for the terminator */
	buf = malloc(sizeof(*buf) + (size_t)l->buffer_len + (ustream_is_string(s, l) ? 1 : 0));
	if (!buf)
		return NULL;
	buf->next = NULL;
	buf->end = buf->head + l->buffer_len;
	ustream_buf_reset(s, l, buf);

	if (l->tail)
		l->tail->next = buf;
	else
		l->head = buf;
	l->tail = l->data_tail = buf;
	l->buffers++;
	return buf;
}

/* room for at least len contiguous bytes at the end of the list, or NULL */
static struct ustream_buf *ustream_prepare_buf(struct ustream *s, struct ustream_buf_list *l,
                                               int len)
{
	struct ustream_buf *buf = l->data_tail;

	if (len > l->buffer_len)
		return NULL;

	if (buf) {
		if (buf->end - buf->tail >= len)
			return buf;
		/* the only buffer with a consumed prefix: slide the data down */
		if (buf == l->head && buf->data > buf->head &&
		    (buf->end - buf->tail) + (buf->data - buf->head) >= len &&
		    (l->max_buffers > 0 && l->buffers >= l->max_buffers)) {
			size_t used = (size_t)(buf->tail - buf->data);

			memmove(buf->head, buf->data, used);
			buf->data = buf->head;
			buf->tail = buf->head + used;
			if (ustream_is_string(s, l))
				*buf->tail = '\0';
			return buf;
		}
	}
	return ustream_alloc_buf(s, l);
}

char *ustream_reserve(struct ustream *s, int len, int *maxlen)
{
	struct ustream_buf *buf = ustream_prepare_buf(s, &s->r, len > 0 ? len : 1);

	if (!buf) {
		if (maxlen)
			*maxlen = 0;
		return NULL;
	}
	if (maxlen)
		*maxlen = (int)(buf->end - buf->tail);
	return buf->tail;
}

void ustream_fill_read(struct ustream *s, int len)
{
	struct ustream_buf *buf = s->r.data_tail;

	if (!buf || len <= 0 || len > buf->end - buf->tail)
		return;
	buf->tail += len;
	s->r.data_bytes += len;
	if (s->string_data)
		*buf->tail = '\0';
}

char *ustream_get_read_buf(struct ustream *s, int *buflen)
{
	struct ustream_buf *buf = s->r.head;
	int len = 0;
	char *data = NULL;

	if (buf && s->r.data_bytes > 0) {
		data = buf->data;
		len = (int)(buf->tail - buf->data);
	}
	if (buflen)
		*buflen = len;
	return len ? data : NULL;
}

/* drops len bytes from the front of a list; they must be there */
static void ustream_drop(struct ustream *s, struct ustream_buf_list *l, int len)
{
	l->data_bytes -= len;
	while (len > 0 && l->head) {
		struct ustream_buf *buf = l->head;
		int cur = (int)(buf->tail - buf->data);

		if (len < cur) {
			buf->data += len;
			return;
		}
		len -= cur;
		if (buf == l->tail) {
			ustream_buf_reset(s, l, buf);
			return;
		}
		l->head = buf->next;
		l->buffers--;
		free(buf);
	}
}

void ustream_consume(struct ustream *s, int len)
{
	if (len <= 0)
		return;
	/* consuming bytes that are not there is a caller bug that would corrupt the lists */
	if (len > s->r.data_bytes)
		abort();

	ustream_drop(s, &s->r, len);
	if (s->r.data_bytes == 0 && s->r.head)
		ustream_buf_reset(s, &s->r, s->r.head);

	if (s->read_blocked & READ_BLOCKED_FULL) {
		s->read_blocked = (enum read_blocked_reason)(s->read_blocked & READ_BLOCKED_USER);
		ustream_watch_changed(s);
	}
}

int ustream_read(struct ustream *s, char *buf, int buflen)
{
	int done = 0;

	while (done < buflen) {
		int len;
		char *data = ustream_get_read_buf(s, &len);

		if (!data)
			break;
		if (len > buflen - done)
			len = buflen - done;
		memcpy(buf + done, data, (size_t)len);
		ustream_consume(s, len);
		done += len;
	}
	return done;
}

void ustream_set_read_blocked(struct ustream *s, bool set)
{
	enum read_blocked_reason old = s->read_blocked;

	if (set)
		s->read_blocked |= READ_BLOCKED_USER;
	else
		s->read_blocked = (enum read_blocked_reason)(s->read_blocked & READ_BLOCKED_FULL);

	if (old != s->read_blocked)
		ustream_watch_changed(s);
}

static void ustream_write_error(struct ustream *s)
{
	if (s->write_error)
		return;
	s->write_error = true;
	ustream_state_change(s);
}

bool ustream_write_pending(struct ustream *s)
{
	int wr = 0;

	if (s->write_error)
		return !s->w.data_bytes;

	while (s->w.data_bytes > 0 && s->w.head) {
		struct ustream_buf *buf = s->w.head;
		int len = (int)(buf->tail - buf->data);
		int n;

		if (len == 0)
			break;
		n = s->write(s, buf->data, len, false);
		if (n < 0) {
			ustream_write_error(s);
			break;
		}
		wr += n;
		ustream_drop(s, &s->w, n);
		if (n < len)
			break;
	}

	if (s->notify_write)
		s->notify_write(s, wr);

	if (s->w.data_bytes)
		return false;
	if (wr)
		ustream_watch_changed(s);

	/* the write side drained after end of input: tell the owner again */
	if (s->eof && !s->eof_write_done) {
		s->eof_write_done = true;
		ustream_state_change(s);
	}
	return true;
}

static int ustream_write_buffered(struct ustream *s, const char *data, int len)
{
	struct ustream_buf_list *l = &s->w;
	int done = 0;

	while (len > 0) {
		struct ustream_buf *buf = ustream_prepare_buf(s, l, 1);
		int n;

		if (!buf)
			break;
		n = (int)(buf->end - buf->tail);
		if (n > len)
			n = len;
		memcpy(buf->tail, data, (size_t)n);
		buf->tail += n;
		l->data_bytes += n;
		data += n;
		len -= n;
		done += n;
	}
	return done;
}

int ustream_write(struct ustream *s, const char *data, int len, bool more)
{
	int wr = 0;

	if (s->write_error)
		return 0;
	if (len <= 0 || !data)
		return 0;

	/* keep the order: once output is queued, new data queues behind it */
	if (!s->w.data_bytes && s->write) {
		wr = s->write(s, data, len, more);
		if (wr < 0) {
			ustream_write_error(s);
			return -1;
		}
		if (wr == len)
			return wr;
		data += wr;
		len -= wr;
	}

	int queued = ustream_write_buffered(s, data, len);

	if (queued > 0) {
		/* output queued after end of input: report again once it drained */
		if (s->eof)
			s->eof_write_done = false;
		ustream_watch_changed(s);
	}
	return wr + queued;
}

int ustream_vprintf(struct ustream *s, const char *format, va_list arg)
{
	char stack[USTREAM_PRINTF_STACK];
	va_list copy;
	int len, ret;
	char *heap;

	if (s->write_error)
		return 0;

	va_copy(copy, arg);
	len = vsnprintf(stack, sizeof(stack), format, copy);
	va_end(copy);
	if (len < 0)
		return -1;
	if (len < (int)sizeof(stack))
		return ustream_write(s, stack, len, false);

	heap = malloc((size_t)len + 1);
	if (!heap)
		return -1;
	vsnprintf(heap, (size_t)len + 1, format, arg);
	ret = ustream_write(s, heap, len, false);
	free(heap);
	return ret;
}

int ustream_printf(struct ustream *s, const char *format, ...)
{
	va_list arg;
	int ret;

	va_start(arg, format);
	ret = ustream_vprintf(s, format, arg);
	va_end(arg);
	return ret;
}
