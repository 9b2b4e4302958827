/*
 * Tests the uloop event loop with real timers, pipes, sockets, child processes and signals.
 * Callbacks are plain function pointers, so each test embeds the uloop struct in a larger one and
 * gets back to its own data with container_of, or uses globals. The fixture calls uloop_init
 * before and uloop_done after each of its tests. Tests either call run, which goes on until a
 * callback or a signal ends the loop, or step the loop with uloop_run_timeout and check counters
 * between the steps. The last two tests manage init and done themselves because they check what
 * those calls change.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libubox/uloop.h>
}

namespace
{

/* ends a loop that would otherwise hang the test */
struct guard {
	uloop_timeout t{};
	bool fired = false;
};

void guard_cb(uloop_timeout *t)
{
	container_of(t, guard, t)->fired = true;
	uloop_end();
}

class Uloop : public testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(uloop_init(), 0);
		guard_.t.cb = guard_cb;
	}
	void TearDown() override
	{
		uloop_done();
	}
	/* runs the loop with a 2 s safety net; false if the net was needed */
	bool run(int *ret = nullptr)
	{
		// The net is armed afresh for each run and cancelled afterwards, so it cannot go off
		// during a later run of the same test. fired is not reset: once the net was needed, later
		// calls in that test return false as well.
		uloop_timeout_set(&guard_.t, 2000);
		int r = uloop_run();
		if (ret)
			*ret = r;
		uloop_timeout_cancel(&guard_.t);
		return !guard_.fired;
	}
	guard guard_;
};

struct rec_timer {
	uloop_timeout t{};
	int id = 0;
	std::vector<int> *log = nullptr;
	int stop_after = 0; /* end the loop once the log has this many entries */
};

void rec_cb(uloop_timeout *t)
{
	rec_timer *r = container_of(t, rec_timer, t);
	r->log->push_back(r->id);
	// The log is shared by the timers of a case, so whichever timer adds the last expected entry
	// ends the loop. The default of 0 never matches, because an entry was just added.
	if (static_cast<int>(r->log->size()) == r->stop_after)
		uloop_end();
}

TEST_F(Uloop, TimersFireByExpiryThenArmingOrder)
{
	struct step {
		int id;
		int msecs; /* -1: same absolute expiry as the shared one */
	};
	// In the first case the delays 0, 10, 20 and 30 belong to timers 4, 2, 3 and 1. In the last,
	// timer 1 is moved from 10 to 40 ms and so fires after timers 2 and 3.
	struct {
		const char *name;
		std::vector<step> arm;
		std::vector<int> expect;
	} cases[] = {
	        {"by expiry", {{1, 30}, {2, 10}, {3, 20}, {4, 0}}, {4, 2, 3, 1}},
	        {"equal expiry in arming order", {{1, -1}, {2, -1}, {3, -1}, {4, 5}}, {1, 2, 3, 4}},
	        {"equal expiry found from the front",
	         {{1, -1}, {2, 50}, {3, 60}, {4, -1}},
	         {1, 4, 2, 3}},
	        {"re-arm replaces expiry", {{1, 10}, {2, 20}, {1, 40}, {3, 30}}, {2, 3, 1}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<int> log;
		// Indexed by the ids 1 to 4; slot 0 is never armed.
		rec_timer timers[5];
		/* a monotonic expiry 2 ms ahead, taken from a scratch timer */
		uloop_timeout base{};
		uloop_timeout_set(&base, 2);
		// Two uloop_timeout_set calls read the clock at different moments, so only a copied
		// absolute time gives a true tie.
		const timeval shared = base.time;
		uloop_timeout_cancel(&base);

		for (auto &s : c.arm) {
			rec_timer &r = timers[s.id];
			r.id = s.id;
			r.log = &log;
			r.t.cb = rec_cb;
			r.stop_after = static_cast<int>(c.expect.size());
			if (s.msecs < 0) {
				ASSERT_FALSE(r.t.pending);
				// The time may only be written while the timer is not queued, since the queue is
				// ordered by it.
				r.t.time = shared;
				ASSERT_EQ(uloop_timeout_add(&r.t), 0);
			} else {
				ASSERT_EQ(uloop_timeout_set(&r.t, s.msecs), 0);
			}
		}
		ASSERT_TRUE(run());
		EXPECT_EQ(log, c.expect);
		for (auto &r : timers)
			EXPECT_FALSE(r.t.pending);
	}
}

TEST_F(Uloop, RandomArmingFiresInExpiryThenArmingOrder)
{
	/* absolute expiries in the past with many ties: everything fires in one pass */
	std::mt19937 rng(11);
	std::vector<int> log;
	rec_timer timers[300];
	std::vector<std::pair<int64_t, int>> model; /* (expiry, arm sequence) per id */
	model.resize(std::size(timers));
	uloop_timeout now{};
	// One second in the past; up to 19 more are taken off below, so the timers are overdue by at
	// least 1 to 20 seconds.
	uloop_timeout_set(&now, -1000);
	uloop_timeout_cancel(&now);
	int seq = 0;
	for (int i = 0; i < 2000; i++) {
		auto id = static_cast<size_t>(rng() % std::size(timers));
		rec_timer &r = timers[id];
		r.id = static_cast<int>(id);
		r.log = &log;
		r.t.cb = rec_cb;
		if (rng() % 4 == 0) {
			uloop_timeout_cancel(&r.t);
			// The model entry goes stale here, which is harmless: only timers still pending are
			// copied into expect.
			continue;
		}
		// uloop_timeout_add refuses a pending timer, so cancel first. The timer then queues up
		// behind others of equal expiry, which the new sequence number mirrors.
		uloop_timeout_cancel(&r.t);
		r.t.time = now.time;
		r.t.time.tv_sec -= static_cast<time_t>(rng() % 20);
		ASSERT_EQ(uloop_timeout_add(&r.t), 0);
		// The microseconds are the same for all timers, so the seconds alone decide the expiry.
		model[id] = {static_cast<int64_t>(r.t.time.tv_sec), seq++};
	}
	std::vector<std::pair<std::pair<int64_t, int>, int>> expect;
	for (size_t id = 0; id < std::size(timers); id++)
		if (timers[id].t.pending)
			expect.push_back({model[id], static_cast<int>(id)});
	// Pairs compare left to right: expiry first, then arming sequence.
	std::sort(expect.begin(), expect.end());

	uloop_run_timeout(0);
	std::vector<int> want;
	for (auto &e : expect)
		want.push_back(e.second);
	EXPECT_EQ(log, want);
}

TEST_F(Uloop, PendingStateAndRemaining)
{
	uloop_timeout t{};
	t.cb = [](uloop_timeout *) {};

	EXPECT_EQ(uloop_timeout_remaining64(&t), -1);
	EXPECT_EQ(uloop_timeout_cancel(&t), -1);
	EXPECT_EQ(uloop_get_next_timeout(), -1);

	ASSERT_EQ(uloop_timeout_set(&t, 1000), 0);
	EXPECT_TRUE(t.pending);
	EXPECT_EQ(uloop_timeout_add(&t), -1) << "adding a pending timer must fail";
	int64_t left = uloop_timeout_remaining64(&t);
	// The lower bound leaves 100 ms for a slow machine between arming and asking.
	EXPECT_GT(left, 900);
	EXPECT_LE(left, 1000);
	EXPECT_LE(uloop_get_next_timeout(), 1000);
	EXPECT_GT(uloop_get_next_timeout(), 900);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
	int left32 = uloop_timeout_remaining(&t);
#pragma GCC diagnostic pop
	EXPECT_LE(left32, left);
	EXPECT_GT(left32, 900);

	/* overdue but not processed yet: negative, and the next timeout is 0 */
	ASSERT_EQ(uloop_timeout_set(&t, -50), 0);
	// The clock only moves on, so the value can be below -50 but not above it.
	EXPECT_LE(uloop_timeout_remaining64(&t), -50);
	EXPECT_EQ(uloop_get_next_timeout(), 0);

	EXPECT_EQ(uloop_timeout_cancel(&t), 0);
	EXPECT_FALSE(t.pending);
	EXPECT_EQ(uloop_timeout_remaining64(&t), -1);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
	EXPECT_EQ(uloop_timeout_remaining(&t), -1);
#pragma GCC diagnostic pop
}

struct pair_timer {
	uloop_timeout t{};
	pair_timer *other = nullptr;
	int fired = 0;
	bool rearm = false;
};

TEST_F(Uloop, CallbackMayCancelOtherOrRearmItself)
{
	pair_timer a, b, end;
	a.other = &b;
	a.t.cb = [](uloop_timeout *t) {
		pair_timer *p = container_of(t, pair_timer, t);
		p->fired++;
		uloop_timeout_cancel(&p->other->t);
		/* a 0 ms re-arm waits for the next pass: no endless pass */
		if (p->fired < 3)
			uloop_timeout_set(&p->t, 0);
	};
	b.t.cb = [](uloop_timeout *t) { container_of(t, pair_timer, t)->fired++; };
	end.t.cb = [](uloop_timeout *) { uloop_end(); };

	/* a and b expire together; a runs first and cancels b */
	uloop_timeout_set(&a.t, 5);
	// Same absolute time as a, but added later, so a is served first.
	b.t.time = a.t.time;
	ASSERT_EQ(uloop_timeout_add(&b.t), 0);
	// Late enough for the three passes in which a fires, and it is what ends the loop.
	uloop_timeout_set(&end.t, 30);

	ASSERT_TRUE(run());
	EXPECT_EQ(a.fired, 3);
	EXPECT_EQ(b.fired, 0);
	EXPECT_FALSE(b.t.pending);
}

TEST_F(Uloop, EndBeforeRunIsForgotten)
{
	bool fired = false;
	struct holder {
		uloop_timeout t{};
		bool *fired;
	} h;
	// The callback cannot capture, so it reaches the local flag through this pointer.
	h.fired = &fired;
	h.t.cb = [](uloop_timeout *t) {
		*container_of(t, holder, t)->fired = true;
		uloop_end();
	};
	uloop_timeout_set(&h.t, 5);
	// Ends a loop that is not running yet. uloop_run has to clear this request, or it would return
	// before the timer fires and fired would stay false.
	uloop_end();
	EXPECT_TRUE(uloop_cancelled);
	// Starts at a value other than 0, so the check below shows that the result was really written.
	int ret = -1;
	ASSERT_TRUE(run(&ret));
	EXPECT_TRUE(fired);
	EXPECT_EQ(ret, 0);
}

/* --- fds --- */

struct pipe_fd {
	uloop_fd u{};
	// -1 means the write end is already closed, and close_pipe then skips it.
	int wfd = -1;
	int calls = 0;
	unsigned int last_events = 0;
	pipe_fd *victim = nullptr;
	std::string data;
};

// The caller owns the returned objects and has to pass each one to close_pipe exactly once. They
// are on the heap so that a callback can free them.
std::vector<pipe_fd *> make_pipes(int n)
{
	std::vector<pipe_fd *> v;
	for (int i = 0; i < n; i++) {
		auto *p = new pipe_fd;
		int fds[2];
		EXPECT_EQ(pipe(fds), 0);
		p->u.fd = fds[0];
		p->wfd = fds[1];
		v.push_back(p);
	}
	return v;
}

void close_pipe(pipe_fd *p)
{
	// Deregister while the descriptor is still open: once closed, its number can be reused for
	// another file.
	uloop_fd_delete(&p->u);
	close(p->u.fd);
	if (p->wfd >= 0)
		close(p->wfd);
	delete p;
}

TEST_F(Uloop, OneFdCallbackPerIteration)
{
	auto pipes = make_pipes(3);
	for (auto *p : pipes) {
		p->u.cb = [](uloop_fd *u, unsigned int ev) {
			pipe_fd *me = container_of(u, pipe_fd, u);
			me->calls++;
			me->last_events = ev;
			char c;
			// Taking the only byte makes the pipe idle again, so this fd is not reported a second
			// time.
			ASSERT_EQ(read(u->fd, &c, 1), 1);
		};
		ASSERT_EQ(write(p->wfd, "x", 1), 1);
		ASSERT_EQ(uloop_fd_add(&p->u, ULOOP_READ), 0);
		EXPECT_TRUE(p->u.registered);
		EXPECT_EQ(p->u.flags, ULOOP_READ);
		EXPECT_NE(fcntl(p->u.fd, F_GETFL) & O_NONBLOCK, 0);
	}
	// All three pipes are readable from the start, yet one call of uloop_run_timeout runs one
	// callback, so the total grows 1, 2, 3.
	for (int iter = 1; iter <= 3; iter++) {
		uloop_run_timeout(100);
		int total = 0;
		for (auto *p : pipes)
			total += p->calls;
		EXPECT_EQ(total, iter);
	}
	for (auto *p : pipes) {
		EXPECT_EQ(p->calls, 1);
		EXPECT_EQ(p->last_events, static_cast<unsigned>(ULOOP_READ));
		close_pipe(p);
	}
}

TEST_F(Uloop, LevelTriggerRepeatsEdgeTriggerWaitsForNewData)
{
	// The byte is never read, so level triggering calls back on each of the 3 + 3 passes. Edge
	// triggering calls back once per write, giving 1 and then 2.
	struct {
		const char *name;
		unsigned int flags;
		int calls_before_write, calls_after_write;
	} cases[] = {
	        {"level", ULOOP_READ, 3, 6},
	        {"edge", ULOOP_READ | ULOOP_EDGE_TRIGGER, 1, 2},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto pipes = make_pipes(1);
		pipe_fd *p = pipes[0];
		/* never reads: the data stays */
		p->u.cb = [](uloop_fd *u, unsigned int) { container_of(u, pipe_fd, u)->calls++; };
		ASSERT_EQ(write(p->wfd, "x", 1), 1);
		ASSERT_EQ(uloop_fd_add(&p->u, c.flags), 0);
		for (int i = 0; i < 3; i++)
			uloop_run_timeout(5);
		EXPECT_EQ(p->calls, c.calls_before_write);
		ASSERT_EQ(write(p->wfd, "y", 1), 1);
		for (int i = 0; i < 3; i++)
			uloop_run_timeout(5);
		EXPECT_EQ(p->calls, c.calls_after_write);
		close_pipe(p);
	}
}

struct nesting_fd {
	pipe_fd p;
	uloop_timeout writer{};
	int depth = 0, max_depth = 0;
};

TEST_F(Uloop, NestedRunDefersEventsOfTheRunningFdCallback)
{
	nesting_fd n;
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	n.p.u.fd = fds[0];
	n.p.wfd = fds[1];
	n.writer.cb = [](uloop_timeout *t) {
		nesting_fd *me = container_of(t, nesting_fd, writer);
		ASSERT_EQ(write(me->p.wfd, "2", 1), 1);
	};
	n.p.u.cb = [](uloop_fd *u, unsigned int) {
		// The uloop_fd sits two levels deep, hence the nested member path.
		nesting_fd *me = container_of(u, nesting_fd, p.u);
		me->depth++;
		me->max_depth = std::max(me->max_depth, me->depth);
		me->p.calls++;
		char buf[8];
		// An edge-triggered fd has to be drained, or the leftover would not be reported again. The
		// loop ends because uloop_fd_add made the descriptor non-blocking, so an empty pipe gives
		// -1 instead of waiting.
		while (read(u->fd, buf, sizeof(buf)) > 0) {
		}
		// Only the first call nests; the second just drains the deferred input.
		if (me->p.calls == 1) {
			/* new input for this very fd arrives while the nested loop runs */
			uloop_timeout_set(&me->writer, 1);
			for (int i = 0; i < 5; i++)
				uloop_run_timeout(5);
			EXPECT_FALSE(uloop_cancelling());
		}
		me->depth--;
	};
	ASSERT_EQ(write(fds[1], "1", 1), 1);
	ASSERT_EQ(uloop_fd_add(&n.p.u, ULOOP_READ | ULOOP_EDGE_TRIGGER), 0);
	// One outer call has to cover both callbacks: the first with its nested loops, then the
	// deferred one.
	uloop_run_timeout(5);
	EXPECT_EQ(n.max_depth, 1) << "the callback was re-entered";
	EXPECT_EQ(n.p.calls, 2) << "the deferred event was delivered after the callback returned";
	uloop_fd_delete(&n.p.u);
	close(fds[0]);
	close(fds[1]);
}

std::vector<unsigned int> g_hook_flags;

TEST_F(Uloop, BlockingFlagAndRegistrationHook)
{
	auto pipes = make_pipes(1);
	pipes[0]->u.cb = [](uloop_fd *, unsigned int) {};
	uloop_fd_set_cb = [](uloop_fd *, unsigned int flags) { g_hook_flags.push_back(flags); };
	ASSERT_EQ(uloop_fd_add(&pipes[0]->u, ULOOP_READ | ULOOP_BLOCKING), 0);
	EXPECT_EQ(fcntl(pipes[0]->u.fd, F_GETFL) & O_NONBLOCK, 0);
	/* no event bit: acts as delete */
	EXPECT_EQ(uloop_fd_add(&pipes[0]->u, 0), 0);
	EXPECT_FALSE(pipes[0]->u.registered);
	EXPECT_EQ(uloop_fd_delete(&pipes[0]->u), 0) << "deleting twice is fine";
	// Clear the global hook before close_pipe, so that neither its delete nor a later test reaches
	// the recorder.
	uloop_fd_set_cb = nullptr;
	// Two entries: the add, and the delete made through flags 0. The repeated delete reports
	// nothing.
	EXPECT_EQ(g_hook_flags, (std::vector<unsigned int>{ULOOP_READ | ULOOP_BLOCKING, 0}));
	close_pipe(pipes[0]);
}

std::vector<pipe_fd *> g_live; /* pipes not yet freed by a callback */
int g_calls;

void free_live(pipe_fd *p)
{
	// Take the pointer out of the list first, so g_live never holds a freed pipe and the cleanup
	// loop cannot free one twice.
	std::erase(g_live, p);
	close_pipe(p);
}

TEST_F(Uloop, FdCallbackMayDeleteAndFreeItselfOrAnother)
{
	struct {
		const char *name;
		uloop_fd_handler cb;
		int expect_calls;
	} cases[] = {
	        {"frees itself",
	         [](uloop_fd *u, unsigned int) {
		         g_calls++;
		         free_live(container_of(u, pipe_fd, u));
	         },
	         2},
	        /* both fds come from one epoll_wait: the freed one must not be called */
	        {"frees the other",
	         [](uloop_fd *u, unsigned int) {
		         g_calls++;
		         pipe_fd *me = container_of(u, pipe_fd, u);
		         free_live(me->victim);
		         // Its own byte is still unread, so without this delete the level-triggered fd
		         // would call back again with a victim already freed.
		         uloop_fd_delete(u);
	         },
	         1},
	};
	// When each pipe frees itself, both get their one call. When the first one called frees the
	// other, the count stops at 1 and the survivor is left for the loop at the end.
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		g_live = make_pipes(2);
		g_calls = 0;
		g_live[0]->victim = g_live[1];
		g_live[1]->victim = g_live[0];
		for (auto *p : g_live) {
			p->u.cb = c.cb;
			ASSERT_EQ(write(p->wfd, "x", 1), 1);
			ASSERT_EQ(uloop_fd_add(&p->u, ULOOP_READ), 0);
		}
		for (int i = 0; i < 3; i++)
			uloop_run_timeout(10);
		EXPECT_EQ(g_calls, c.expect_calls);
		while (!g_live.empty())
			free_live(g_live.back());
	}
}

TEST_F(Uloop, PipeHangUpRemovesFdAndDeliversRemainingData)
{
	auto pipes = make_pipes(1);
	pipe_fd *p = pipes[0];
	p->u.cb = [](uloop_fd *u, unsigned int ev) {
		pipe_fd *me = container_of(u, pipe_fd, u);
		me->calls++;
		me->last_events = ev;
		EXPECT_FALSE(u->registered) << "removed before the callback";
		EXPECT_TRUE(u->error);
		char buf[16];
		ssize_t n;
		// Data written before the close is still readable; after it, read returns 0 because no
		// writer is left.
		while ((n = read(u->fd, buf, sizeof(buf))) > 0)
			me->data.append(buf, static_cast<size_t>(n));
		EXPECT_EQ(n, 0);
	};
	ASSERT_EQ(write(p->wfd, "line1\n", 6), 6);
	close(p->wfd);
	// Stops close_pipe from closing the same number a second time.
	p->wfd = -1;
	ASSERT_EQ(uloop_fd_add(&p->u, ULOOP_READ), 0);
	// The extra passes would raise the call count if the fd were still watched.
	for (int i = 0; i < 3; i++)
		uloop_run_timeout(10);
	EXPECT_EQ(p->calls, 1);
	EXPECT_EQ(p->last_events & ULOOP_READ, static_cast<unsigned>(ULOOP_READ));
	EXPECT_EQ(p->data, "line1\n");
	EXPECT_EQ(p->u.flags, 0);
	close_pipe(p);
}

TEST_F(Uloop, SocketShutdownSetsEofAndStaysRegistered)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	struct sock {
		uloop_fd u{};
		int calls = 0;
	} s;
	s.u.fd = sv[0];
	s.u.cb = [](uloop_fd *u, unsigned int) {
		container_of(u, sock, u)->calls++;
		uloop_end();
	};
	ASSERT_EQ(uloop_fd_add(&s.u, ULOOP_READ), 0);
	// Only the peer's sending side is shut, so this is end of input without a hang-up.
	ASSERT_EQ(shutdown(sv[1], SHUT_WR), 0);
	ASSERT_TRUE(run());
	EXPECT_EQ(s.calls, 1);
	EXPECT_TRUE(s.u.eof);
	EXPECT_FALSE(s.u.error);
	EXPECT_TRUE(s.u.registered);

	/* a full close reports hang-up too: error, removed */
	close(sv[1]);
	s.calls = 0;
	ASSERT_TRUE(run());
	EXPECT_TRUE(s.u.error);
	EXPECT_FALSE(s.u.registered);
	uloop_fd_delete(&s.u);
	close(sv[0]);
}

/* --- processes and signals --- */

TEST_F(Uloop, ProcessCallbackGetsWaitStatus)
{
	struct proc {
		uloop_process p{};
		int status = -1;
	};
	proc procs[2];
	int codes[2] = {3, 0};
	for (int i = 0; i < 2; i++) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		// _exit leaves without running the parent's exit handlers or flushing its copied stdio
		// buffers.
		if (pid == 0)
			_exit(codes[i]);
		procs[i].p.pid = pid;
		procs[i].p.cb = [](uloop_process *p, int ret) {
			container_of(p, proc, p)->status = ret;
		};
		ASSERT_EQ(uloop_process_add(&procs[i].p), 0);
		EXPECT_EQ(uloop_process_add(&procs[i].p), -1);
	}
	/* an unregistered child is reaped as well */
	pid_t stray = fork();
	ASSERT_GE(stray, 0);
	if (stray == 0)
		_exit(0);

	// Gives up after 200 steps of up to 10 ms, so a lost callback fails the checks below instead
	// of hanging. A status of -1 means not reported yet.
	for (int i = 0; i < 200 && (procs[0].status < 0 || procs[1].status < 0); i++)
		uloop_run_timeout(10);
	// The callback gets the raw wait status, where the exit code sits in the second byte: 3
	// becomes 0x300.
	EXPECT_EQ(procs[0].status, 0x300);
	EXPECT_TRUE(WIFEXITED(procs[0].status));
	EXPECT_EQ(WEXITSTATUS(procs[0].status), 3);
	EXPECT_EQ(procs[1].status, 0);
	EXPECT_FALSE(procs[0].p.pending);
	EXPECT_EQ(uloop_process_delete(&procs[0].p), -1);

	for (int i = 0; i < 50 && waitpid(stray, nullptr, WNOHANG) == 0; i++)
		uloop_run_timeout(10);
	errno = 0;
	EXPECT_EQ(waitpid(stray, nullptr, WNOHANG), -1);
	// ECHILD means that there is no such child left to wait for.
	EXPECT_EQ(errno, ECHILD);
}

struct go_timer {
	uloop_timeout t{};
	// Write end of the pipe on which the forked child waits.
	int fd = -1;
};

TEST_F(Uloop, StopSignalEndsRunWithItsNumber)
{
	for (int sig : {SIGTERM, SIGINT}) {
		SCOPED_TRACE(sig);
		int go[2];
		ASSERT_EQ(pipe(go), 0);
		// Taken before the fork, so the child knows which process to signal.
		pid_t parent = getpid();
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			/* signal only once the parent is inside uloop_run */
			char c;
			if (read(go[0], &c, 1) == 1)
				kill(parent, sig);
			_exit(0);
		}
		close(go[0]);
		go_timer g;
		g.fd = go[1];
		g.t.cb = [](uloop_timeout *t) {
			ASSERT_EQ(write(container_of(t, go_timer, t)->fd, "g", 1), 1);
		};
		// The timer can only fire from within the running loop, so the byte it writes tells the
		// child that the loop is active.
		uloop_timeout_set(&g.t, 1);
		int ret = -1;
		EXPECT_TRUE(run(&ret));
		EXPECT_EQ(ret, sig);
		EXPECT_TRUE(uloop_cancelled);
		close(go[1]);
		int st;
		// The loop may have reaped the child already, so the result is not checked.
		waitpid(pid, &st, 0);
	}
}

// Not a fixture test, because SIGINT has to be ignored before the first uloop_init for the check
// to mean anything.
TEST(UloopSignals, TakesOverOnlyDefaultDispositionsAndRestoresThem)
{
	struct sigaction sa {
	};
	sa.sa_handler = SIG_IGN;
	ASSERT_EQ(sigaction(SIGINT, &sa, nullptr), 0);

	ASSERT_EQ(uloop_init(), 0);
	ASSERT_EQ(uloop_init(), 0) << "init is idempotent";
	struct sigaction cur {
	};
	sigaction(SIGINT, nullptr, &cur);
	EXPECT_EQ(cur.sa_handler, SIG_IGN) << "a program's own choice is left alone";
	sigaction(SIGTERM, nullptr, &cur);
	EXPECT_NE(cur.sa_handler, SIG_DFL);
	EXPECT_NE(cur.sa_handler, SIG_IGN);
	sigaction(SIGPIPE, nullptr, &cur);
	EXPECT_EQ(cur.sa_handler, SIG_IGN);
	sigaction(SIGCHLD, nullptr, &cur);
	EXPECT_NE(cur.sa_handler, SIG_DFL);

	/* a write to a closed pipe gives EPIPE instead of killing us */
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	close(fds[0]);
	errno = 0;
	EXPECT_EQ(write(fds[1], "x", 1), -1);
	EXPECT_EQ(errno, EPIPE);
	close(fds[1]);

	// One uloop_done is enough to undo both init calls.
	uloop_done();
	for (int sig : {SIGTERM, SIGPIPE, SIGCHLD}) {
		sigaction(sig, nullptr, &cur);
		EXPECT_EQ(cur.sa_handler, SIG_DFL) << sig;
	}
	sigaction(SIGINT, nullptr, &cur);
	EXPECT_EQ(cur.sa_handler, SIG_IGN);
	// Put SIGINT back to its default, or it would stay ignored for later tests in this process.
	sa.sa_handler = SIG_DFL;
	sigaction(SIGINT, &sa, nullptr);
}

TEST(UloopDone, CancelsTimersAndLeavesFdsRegistered)
{
	ASSERT_EQ(uloop_init(), 0);
	uloop_timeout t{};
	t.cb = [](uloop_timeout *) {};
	uloop_timeout_set(&t, 100);
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	uloop_fd u{};
	u.fd = fds[0];
	u.cb = [](uloop_fd *, unsigned int) {};
	ASSERT_EQ(uloop_fd_add(&u, ULOOP_READ), 0);

	uloop_done();
	EXPECT_FALSE(t.pending);
	// The flag lives in the caller's struct, and uloop_done does not reset it.
	EXPECT_TRUE(u.registered);

	/* the stale registration blocks a re-add until deleted */
	ASSERT_EQ(uloop_init(), 0);
	EXPECT_EQ(uloop_fd_add(&u, ULOOP_READ), -1);
	// Clears the stale flag, after which the same struct can be added to the new loop.
	uloop_fd_delete(&u);
	EXPECT_EQ(uloop_fd_add(&u, ULOOP_READ), 0);
	EXPECT_EQ(uloop_fd_delete(&u), 0);
	uloop_done();
	close(fds[0]);
	close(fds[1]);
}

} // namespace
