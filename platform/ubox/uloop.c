/*
 * The process-global event loop on epoll. Timeouts are kept on one list
 * sorted by expiry (equal expiries in arming order); signals only set flags
 * and write to a self-pipe, the loop does the work.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <libubox/uloop.h>

/* Runs callbacks for ready descriptors, due timers and exited children from a single thread of
   control. Each pass of the run loop fires due timers, reaps children if SIGCHLD was seen, then
   sleeps in epoll until the next timer is due and serves at most one descriptor callback.
   Callbacks may start a nested run, so the fetched events, the expired timers and the running
   callbacks are kept in shared state that both levels work from. Objects belong to the caller and
   are only linked in here, so they must be removed before their memory goes away. */
#define ULOOP_MAX_EVENTS 16

/* Cleared when a run starts and left set when it ends, so cancelling a nested run also ends the
   runs around it. */
bool uloop_cancelled;
/* Read only while uloop_init sets up, so changing it later has no effect until the next
   initialization. */
bool uloop_handle_sigchld = true;
/* Optional hook: called with the new flags after a descriptor is added or changed, and with 0 just
   before it is removed. */
uloop_fd_handler uloop_fd_set_cb;

static int poll_fd = -1;
static int waker_pipe[2] = {-1, -1};
static struct uloop_fd waker_fd;

static LIST_HEAD(timeouts);
/* timeouts taken off `timeouts` by the running pass, still pending */
static LIST_HEAD(expired_timeouts);
static LIST_HEAD(processes);

static int uloop_run_depth;
/* Number of the signal that stopped the loop, or 0; it becomes the return value of the run. */
static volatile sig_atomic_t uloop_status;
static volatile sig_atomic_t do_sigchld;

/* events fetched by the last epoll_wait, served one per iteration */
static struct epoll_event cur_events[ULOOP_MAX_EVENTS];
/* Index of the next unserved event and the number fetched. Being global, they let a nested loop
   carry on with the rest of the batch. */
static int cur_fd, cur_nfds;

/* fds whose callback is running; a nested loop buffers their events here */
struct fd_frame {
	struct fd_frame *next;
	/* Set to NULL when the descriptor is deleted during its own callback, which tells the
	   dispatcher not to touch it again. */
	struct uloop_fd *fd;
	unsigned int events;
};
static struct fd_frame *fd_frames;

struct saved_signal {
	int signo;
	/* True while our handler is installed; only then does `old` hold something to restore. */
	bool changed;
	struct sigaction old;
};

enum { SIG_SLOT_INT, SIG_SLOT_TERM, SIG_SLOT_CHLD, SIG_SLOT_PIPE, SIG_SLOTS };

static struct saved_signal saved_signals[SIG_SLOTS] = {
        [SIG_SLOT_INT] = {.signo = SIGINT},
        [SIG_SLOT_TERM] = {.signo = SIGTERM},
        [SIG_SLOT_CHLD] = {.signo = SIGCHLD},
        [SIG_SLOT_PIPE] = {.signo = SIGPIPE},
};

/* --- time ------------------------------------------------------------------ */

static int64_t tv_usec(const struct timeval *tv)
{
	return (int64_t)tv->tv_sec * 1000000 + (int64_t)tv->tv_usec;
}

static void uloop_gettime(struct timeval *tv)
{
	struct timespec ts;

	/* The monotonic clock keeps timers unaffected by changes to the wall clock. Expiry times
	   passed directly to uloop_timeout_add must be on this clock too. */
	clock_gettime(CLOCK_MONOTONIC, &ts);
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = (suseconds_t)(ts.tv_nsec / 1000);
}

static int64_t uloop_now_usec(void)
{
	struct timeval tv;

	uloop_gettime(&tv);
	return tv_usec(&tv);
}

static int clamp_int(int64_t v)
{
	if (v > INT_MAX)
		return INT_MAX;
	if (v < INT_MIN)
		return INT_MIN;
	return (int)v;
}

/* --- signals ---------------------------------------------------------------- */

static void uloop_wake(void)
{
	/* This runs inside signal handlers, where changing errno could mislead the interrupted code. */
	int saved = errno;
	char c = 'w';

	/* a full pipe already guarantees a wake-up */
	if (waker_pipe[1] >= 0 && write(waker_pipe[1], &c, 1) < 0) {
	}
	errno = saved;
}

static void uloop_stop_signal(int signo)
{
	uloop_status = signo;
	uloop_cancelled = true;
	uloop_wake();
}

static void uloop_sigchld(int signo)
{
	(void)signo;
	do_sigchld = 1;
	uloop_wake();
}

/* takes over a signal only if nobody else did */
static void uloop_install_signal(struct saved_signal *s, void (*handler)(int))
{
	struct sigaction cur;
	struct sigaction sa;

	if (s->changed || sigaction(s->signo, NULL, &cur) < 0)
		return;
	/* With SA_SIGINFO set the handler lives in another member, so the flag is tested before
	   sa_handler is compared. */
	if ((cur.sa_flags & SA_SIGINFO) || cur.sa_handler != SIG_DFL)
		return;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = handler;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;
	if (s->signo == SIGCHLD)
		sa.sa_flags |= SA_NOCLDSTOP;
	if (sigaction(s->signo, &sa, NULL) < 0)
		return;
	s->old = cur;
	s->changed = true;
}

static void uloop_restore_signals(void)
{
	for (int i = 0; i < SIG_SLOTS; i++) {
		struct saved_signal *s = &saved_signals[i];

		if (!s->changed)
			continue;
		sigaction(s->signo, &s->old, NULL);
		s->changed = false;
	}
}

static void waker_consume(struct uloop_fd *fd, unsigned int events)
{
	char buf[64];

	(void)events;
	/* The read end is non-blocking, so this loop stops once the pipe is empty. Leftover bytes
	   would make the level-triggered watch fire again at once. */
	while (read(fd->fd, buf, sizeof(buf)) > 0) {
	}
}

/* --- init / done ------------------------------------------------------------- */

int uloop_init(void)
{
	struct epoll_event ev;

	if (poll_fd >= 0)
		return 0;

	poll_fd = epoll_create1(EPOLL_CLOEXEC);
	if (poll_fd < 0)
		return -1;

	if (pipe2(waker_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
		close(poll_fd);
		poll_fd = -1;
		return -1;
	}

	memset(&waker_fd, 0, sizeof(waker_fd));
	waker_fd.fd = waker_pipe[0];
	waker_fd.cb = waker_consume;
	memset(&ev, 0, sizeof(ev));
	ev.events = EPOLLIN;
	ev.data.ptr = &waker_fd;
	/* The waker is registered directly rather than through uloop_fd_add, so uloop_fd_set_cb is not
	   told about it. */
	if (epoll_ctl(poll_fd, EPOLL_CTL_ADD, waker_fd.fd, &ev) < 0) {
		close(waker_pipe[0]);
		close(waker_pipe[1]);
		waker_pipe[0] = waker_pipe[1] = -1;
		close(poll_fd);
		poll_fd = -1;
		return -1;
	}
	waker_fd.registered = true;
	waker_fd.flags = ULOOP_READ;

	/* Handlers go in last, when the pipe they write to exists; the failure paths above therefore
	   have no signals to restore. */
	uloop_install_signal(&saved_signals[SIG_SLOT_INT], uloop_stop_signal);
	uloop_install_signal(&saved_signals[SIG_SLOT_TERM], uloop_stop_signal);
	if (uloop_handle_sigchld)
		uloop_install_signal(&saved_signals[SIG_SLOT_CHLD], uloop_sigchld);
	uloop_install_signal(&saved_signals[SIG_SLOT_PIPE], SIG_IGN);
	return 0;
}

void uloop_done(void)
{
	/* Signals are restored before the pipe is closed, so that our handlers no longer run when its
	   descriptors go away. */
	uloop_restore_signals();

	if (poll_fd >= 0) {
		close(poll_fd);
		poll_fd = -1;
	}
	for (int i = 0; i < 2; i++) {
		if (waker_pipe[i] >= 0)
			close(waker_pipe[i]);
		waker_pipe[i] = -1;
	}
	waker_fd.registered = false;

	/* Cancelling, rather than just emptying the lists, clears each pending flag so that owners can
	   arm their timers again after a new uloop_init. */
	while (!list_empty(&expired_timeouts))
		uloop_timeout_cancel(
		        list_first_entry(&expired_timeouts, struct uloop_timeout, list));
	while (!list_empty(&timeouts))
		uloop_timeout_cancel(list_first_entry(&timeouts, struct uloop_timeout, list));
	while (!list_empty(&processes))
		uloop_process_delete(list_first_entry(&processes, struct uloop_process, list));

	cur_fd = cur_nfds = 0;
	do_sigchld = 0;
}

/* --- file descriptors --------------------------------------------------------- */

int uloop_fd_add(struct uloop_fd *sock, unsigned int flags)
{
	struct epoll_event ev;

	/* Flags without read or write interest amount to a removal. */
	if (!(flags & ULOOP_EVENT_MASK))
		return uloop_fd_delete(sock);

	/* Only the first registration switches the descriptor to non-blocking; ULOOP_BLOCKING leaves
	   its mode alone. */
	if (!sock->registered && !(flags & ULOOP_BLOCKING)) {
		int fl = fcntl(sock->fd, F_GETFL);

		if (fl >= 0 && !(fl & O_NONBLOCK))
			fcntl(sock->fd, F_SETFL, fl | O_NONBLOCK);
	}

	memset(&ev, 0, sizeof(ev));
	ev.events = EPOLLRDHUP;
	if (flags & ULOOP_READ)
		ev.events |= EPOLLIN;
	if (flags & ULOOP_WRITE)
		ev.events |= EPOLLOUT;
	if (flags & ULOOP_EDGE_TRIGGER)
		ev.events |= EPOLLET;
	ev.data.ptr = sock;

	/* On failure the fields of sock keep their former values, as they are updated only below. */
	if (epoll_ctl(poll_fd, sock->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, sock->fd, &ev) < 0)
		return -1;

	sock->flags = (uint8_t)flags;
	sock->registered = true;
	sock->eof = false;
	sock->error = false;
	if (uloop_fd_set_cb)
		uloop_fd_set_cb(sock, flags);
	return 0;
}

int uloop_fd_delete(struct uloop_fd *fd)
{
	/* fetched but undelivered events must never reach a deleted (maybe freed) fd */
	for (int i = cur_fd; i < cur_nfds; i++)
		if (cur_events[i].data.ptr == fd)
			cur_events[i].data.ptr = NULL;
	for (struct fd_frame *f = fd_frames; f; f = f->next)
		if (f->fd == fd)
			f->fd = NULL;

	if (!fd->registered)
		return 0;

	/* The hook runs while the registered flag and the old flags are still in place. */
	if (uloop_fd_set_cb)
		uloop_fd_set_cb(fd, 0);
	fd->registered = false;
	fd->flags = 0;
	return epoll_ctl(poll_fd, EPOLL_CTL_DEL, fd->fd, NULL);
}

static void uloop_fd_dispatch(struct uloop_fd *fd, unsigned int events)
{
	struct fd_frame frame;

	/* never re-enter a callback from a nested loop: hand the events to it */
	for (struct fd_frame *f = fd_frames; f; f = f->next) {
		if (f->fd == fd) {
			f->events |= events;
			return;
		}
	}

	frame.next = fd_frames;
	frame.fd = fd;
	fd_frames = &frame;
	do {
		/* Reset before each call so that only events arriving during that call are collected. If a
		   nested loop sees ULOOP_WRITE for this descriptor, it adds the bit to the frame and
		   returns; once the callback finishes, the loop here calls it again with ULOOP_WRITE. The
		   frame is on the stack, so it must be unlinked before returning. */
		frame.events = 0;
		fd->cb(fd, events);
		events = frame.events;
	} while (events && frame.fd);
	fd_frames = frame.next;
}

static void uloop_run_events(int timeout)
{
	/* New events are fetched only when the previous batch is used up; otherwise the timeout is
	   ignored and nothing sleeps. A failed wait, such as one interrupted by a signal, counts as no
	   events. */
	if (cur_fd >= cur_nfds) {
		cur_fd = 0;
		cur_nfds = epoll_wait(poll_fd, cur_events, ULOOP_MAX_EVENTS, timeout);
		if (cur_nfds < 0)
			cur_nfds = 0;
	}

	while (cur_fd < cur_nfds) {
		/* The index moves on before the callback runs, so a nested loop starts with the following
		   event. */
		struct epoll_event *ev = &cur_events[cur_fd++];
		struct uloop_fd *u = ev->data.ptr;
		unsigned int mask, events = 0;

		if (!u)
			continue;

		/* Copied first because uloop_fd_delete below clears the flags, and the final events must
		   still pass the mask. */
		mask = u->flags;
		if (ev->events & EPOLLRDHUP)
			u->eof = true;
		/* Unless ULOOP_ERROR_CB is set, the descriptor is removed before its callback runs; the
		   callback then finds error set and registered false. */
		if (ev->events & (EPOLLERR | EPOLLHUP)) {
			u->error = true;
			if (!(u->flags & ULOOP_ERROR_CB))
				uloop_fd_delete(u);
		}
		if (ev->events & EPOLLIN)
			events |= ULOOP_READ;
		if (ev->events & EPOLLOUT)
			events |= ULOOP_WRITE;
		events &= mask;

		/* End of input and errors reach the callback even when no requested event is left, so it
		   must accept an event mask of 0. */
		if (!events && !u->error && !u->eof)
			continue;
		if (u->cb)
			uloop_fd_dispatch(u, events);
		/* Returning after one callback lets the run loop check timers, children and cancellation
		   before the next one. */
		return;
	}
}

/* --- timeouts ------------------------------------------------------------------ */

int uloop_timeout_add(struct uloop_timeout *timeout)
{
	struct list_head *h;
	int64_t when;

	if (timeout->pending)
		return -1;

	/*
	 * Walk in from the end whose expiry is nearer: new timers usually
	 * expire last, so that is mostly one step. Equal expiries stay in
	 * arming order either way.
	 */
	when = tv_usec(&timeout->time);
	/* With timers at 100, 200 and 900 ms, a new one at 300 is 200 from the first and 600 from the
	   last, so the walk starts at the front. It stops at 900 and steps back to 200, because
	   list_add inserts after the given node. An empty list takes the other branch and inserts
	   right behind the list head. */
	if (!list_empty(&timeouts) &&
	    when - tv_usec(&list_first_entry(&timeouts, struct uloop_timeout, list)->time) <
	            tv_usec(&list_last_entry(&timeouts, struct uloop_timeout, list)->time) - when) {
		for (h = timeouts.next; h != &timeouts; h = h->next) {
			struct uloop_timeout *t = container_of(h, struct uloop_timeout, list);

			if (tv_usec(&t->time) > when)
				break;
		}
		h = h->prev;
	} else {
		for (h = timeouts.prev; h != &timeouts; h = h->prev) {
			struct uloop_timeout *t = container_of(h, struct uloop_timeout, list);

			if (tv_usec(&t->time) <= when)
				break;
		}
	}
	list_add(&timeout->list, h);
	timeout->pending = true;
	return 0;
}

int uloop_timeout_set(struct uloop_timeout *timeout, int msecs)
{
	struct timeval *time = &timeout->time;

	if (timeout->pending)
		uloop_timeout_cancel(timeout);

	uloop_gettime(time);
	/* Both parts carry the sign of msecs, so the microseconds can leave their range either way.
	   Adding 1500 ms to 10.7 s gives 11 s and 1200000 us, which becomes 12.2 s; adding -1500 ms to
	   10.2 s gives 9 s and -300000 us, which becomes 8.7 s. */
	time->tv_sec += msecs / 1000;
	time->tv_usec += (suseconds_t)((msecs % 1000) * 1000);
	if (time->tv_usec >= 1000000) {
		time->tv_sec++;
		time->tv_usec -= 1000000;
	} else if (time->tv_usec < 0) {
		time->tv_sec--;
		time->tv_usec += 1000000;
	}
	return uloop_timeout_add(timeout);
}

int uloop_timeout_cancel(struct uloop_timeout *timeout)
{
	if (!timeout->pending)
		return -1;
	/* Works for a timer on either list, so a callback can still cancel another timer that expired
	   in the same pass. */
	list_del(&timeout->list);
	timeout->pending = false;
	return 0;
}

int64_t uloop_timeout_remaining64(struct uloop_timeout *timeout)
{
	/* Overdue timers also give negative results, so check the pending flag to learn whether a
	   timer is armed. */
	if (!timeout->pending)
		return -1;
	/* truncated toward zero, like the C division */
	return (tv_usec(&timeout->time) - uloop_now_usec()) / 1000;
}

int uloop_timeout_remaining(struct uloop_timeout *timeout)
{
	return clamp_int(uloop_timeout_remaining64(timeout));
}

static struct uloop_timeout *uloop_first_timeout(void)
{
	/* This list is non-empty when a timer callback starts a nested loop. Its timers are already
	   due, so they come before the sorted list. */
	if (!list_empty(&expired_timeouts))
		return list_first_entry(&expired_timeouts, struct uloop_timeout, list);
	if (!list_empty(&timeouts))
		return list_first_entry(&timeouts, struct uloop_timeout, list);
	return NULL;
}

int uloop_get_next_timeout(void)
{
	struct uloop_timeout *t = uloop_first_timeout();
	int64_t diff;

	if (!t)
		return -1;
	/* Rounds down and reports overdue timers as 0: 1500 us left gives 1 here, while
	   uloop_wait_time gives 2. */
	diff = (tv_usec(&t->time) - uloop_now_usec()) / 1000;
	return diff < 0 ? 0 : clamp_int(diff);
}

/* how long epoll may sleep: rounded up so that the timer is due on wake-up */
static int uloop_wait_time(void)
{
	struct uloop_timeout *t = uloop_first_timeout();
	int64_t diff;

	/* A wait of -1 lets epoll sleep without a limit. */
	if (!t)
		return -1;
	diff = tv_usec(&t->time) - uloop_now_usec();
	if (diff <= 0)
		return 0;
	/* 1500 us becomes 2499 / 1000 = 2 ms. Rounding down would wake the loop early and make it spin
	   until the timer was due. */
	return clamp_int((diff + 999) / 1000);
}

static void uloop_process_timeouts(void)
{
	int64_t now;

	if (list_empty(&timeouts) && list_empty(&expired_timeouts))
		return;

	/*
	 * Take the expired ones off first: a timer re-armed by its callback,
	 * even with 0 ms, waits for the next pass.
	 */
	now = uloop_now_usec();
	while (!list_empty(&timeouts)) {
		struct uloop_timeout *t = list_first_entry(&timeouts, struct uloop_timeout, list);

		/* The list is sorted, so the first timer not yet due ends the search. */
		if (tv_usec(&t->time) > now)
			break;
		list_move_tail(&t->list, &expired_timeouts);
	}

	while (!list_empty(&expired_timeouts)) {
		struct uloop_timeout *t =
		        list_first_entry(&expired_timeouts, struct uloop_timeout, list);

		/* Disarmed before the callback, which may re-arm or free the timer; t is not used
		   afterwards. */
		uloop_timeout_cancel(t);
		if (t->cb)
			t->cb(t);
	}
}

/* --- processes -------------------------------------------------------------------- */

int uloop_process_add(struct uloop_process *p)
{
	if (p->pending)
		return -1;
	list_add_tail(&p->list, &processes);
	p->pending = true;
	return 0;
}

int uloop_process_delete(struct uloop_process *p)
{
	if (!p->pending)
		return -1;
	list_del(&p->list);
	p->pending = false;
	return 0;
}

static struct uloop_process *uloop_find_process(pid_t pid)
{
	struct uloop_process *p;

	list_for_each_entry(p, &processes, list) if (p->pid == pid) return p;
	return NULL;
}

static void uloop_handle_processes(void)
{
	/* Cleared before reaping: a child that exits during the loop sets the flag again, and the next
	   pass picks it up. */
	do_sigchld = 0;
	for (;;) {
		struct uloop_process *p;
		int status;
		/* One SIGCHLD can stand for several exits, so this repeats until no exited child is left.
		   It collects children nobody registered as well, and their status is dropped. */
		pid_t pid = waitpid(-1, &status, WNOHANG);

		if (pid < 0 && errno == EINTR)
			continue;
		if (pid <= 0)
			break;
		/* looked up afresh each time: a callback may change the list */
		while ((p = uloop_find_process(pid)) != NULL) {
			/* Removed before the callback so that the callback may free or re-add the entry. It
			   receives the raw waitpid status, to be read with WIFEXITED and the related macros. */
			uloop_process_delete(p);
			if (p->cb)
				p->cb(p, status);
		}
	}
}

/* --- running -------------------------------------------------------------------------- */

bool uloop_cancelling(void)
{
	return uloop_run_depth > 0 && uloop_cancelled;
}

void uloop_end(void)
{
	/* The flag alone would not end a sleep in epoll_wait; the byte in the pipe does. */
	uloop_cancelled = true;
	uloop_wake();
}

int uloop_run_timeout(int timeout)
{
	if (poll_fd < 0 && uloop_init() < 0)
		return 0;

	uloop_run_depth++;
	uloop_status = 0;
	uloop_cancelled = false;
	do {
		int wait;

		uloop_process_timeouts();
		if (do_sigchld)
			uloop_handle_processes();
		/* Checked again because the callbacks above may have ended the loop. A signal arriving
		   between this check and epoll_wait is not lost, since its byte in the pipe makes the wait
		   return at once. */
		if (uloop_cancelled)
			break;

		wait = uloop_wait_time();
		/* With a timeout of 50 and the next timer 200 ms away, or no timer at all, the wait is 50.
		   A timeout of 0 or more also limits the run to one pass, so 0 polls without sleeping. */
		if (timeout >= 0 && (wait < 0 || wait > timeout))
			wait = timeout;
		uloop_run_events(wait);
	} while (!uloop_cancelled && timeout < 0);
	uloop_run_depth--;

	return uloop_status;
}

int uloop_run(void)
{
	return uloop_run_timeout(-1);
}
