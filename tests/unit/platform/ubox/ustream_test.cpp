#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libubox/ustream.h>
}

namespace
{

/* a stream plus what its callbacks saw */
struct rec_stream {
	ustream_fd sf{};
	std::vector<std::string> lines;
	std::vector<int> read_bytes;
	int state_calls = 0;
	bool eof_at_state = false;
	bool eof_at_read = false;
	bool write_error_at_state = false;
	int written = 0;
	bool consume = true;
	bool free_on_state = false;
	bool terminated = true; /* text mode kept every buffer NUL-terminated */
};

rec_stream *of(ustream *s)
{
	return container_of(s, rec_stream, sf.stream);
}

void take_lines(ustream *s, int bytes)
{
	rec_stream *r = of(s);
	r->read_bytes.push_back(bytes);
	r->eof_at_read |= s->eof;
	EXPECT_EQ(bytes, ustream_pending_data(s, false));
	if (!r->consume)
		return;
	for (;;) {
		int len;
		char *buf = ustream_get_read_buf(s, &len);
		if (!buf)
			break;
		if (buf[len] != '\0')
			r->terminated = false;
		char *nl = strchr(buf, '\n');
		if (!nl)
			break;
		r->lines.emplace_back(buf, nl);
		ustream_consume(s, static_cast<int>(nl + 1 - buf));
	}
}

void on_write(ustream *s, int bytes)
{
	of(s)->written += bytes;
}

void on_state(ustream *s)
{
	rec_stream *r = of(s);
	r->state_calls++;
	r->eof_at_state = s->eof;
	r->write_error_at_state = s->write_error;
	if (r->free_on_state) {
		ustream_free(s);
		close(r->sf.fd.fd);
		r->sf.fd.fd = -1;
	}
}

void start(rec_stream &r, int fd, bool text = true)
{
	r.sf.stream.notify_read = take_lines;
	r.sf.stream.notify_write = on_write;
	r.sf.stream.notify_state = on_state;
	r.sf.stream.string_data = text;
	ustream_fd_init(&r.sf, fd);
}

void stop(rec_stream &r)
{
	if (r.sf.fd.fd < 0)
		return;
	ustream_free(&r.sf.stream);
	close(r.sf.fd.fd);
	r.sf.fd.fd = -1;
}

/* runs loop iterations until pred holds or two seconds passed */
template <class Pred>
bool spin(Pred pred)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
	while (std::chrono::steady_clock::now() < deadline) {
		if (pred())
			return true;
		uloop_run_timeout(5);
	}
	return pred();
}

class Ustream : public testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(uloop_init(), 0);
	}
	void TearDown() override
	{
		uloop_done();
	}
};

TEST_F(Ustream, LinesSplitAcrossReadsAreReassembled)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	rec_stream r;
	start(r, fds[0]);
	EXPECT_NE(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);

	const char *chunks[] = {"hel", "lo\nwor", "ld", "\n\nlast"};
	size_t seen = 0;
	for (const char *c : chunks) {
		ASSERT_EQ(write(fds[1], c, strlen(c)), static_cast<ssize_t>(strlen(c)));
		ASSERT_TRUE(spin([&] { return r.read_bytes.size() > seen; })) << c;
		seen = r.read_bytes.size();
	}
	EXPECT_EQ(r.lines, (std::vector<std::string>{"hello", "world", ""}));
	/* bytes is the total buffered: "hel" stayed, so the second read reports 3 + 6 */
	EXPECT_EQ(r.read_bytes[0], 3);
	EXPECT_EQ(r.read_bytes[1], 9);
	EXPECT_TRUE(r.terminated);
	int len;
	char *rest = ustream_get_read_buf(&r.sf.stream, &len);
	ASSERT_NE(rest, nullptr);
	EXPECT_STREQ(rest, "last");
	EXPECT_EQ(len, 4);

	char out[8];
	EXPECT_EQ(ustream_read(&r.sf.stream, out, 3), 3);
	EXPECT_EQ(std::string(out, 3), "las");
	EXPECT_EQ(ustream_pending_data(&r.sf.stream, false), 1);
	EXPECT_STREQ(ustream_get_read_buf(&r.sf.stream, nullptr), "t");

	stop(r);
	close(fds[1]);
}

TEST_F(Ustream, ChildOutputThenHangUpReachesNotifyState)
{
	/* the child still runs when the stream has read its line and exits only
	 * then, so that hang-up is an event of its own; or it is gone before the
	 * start, so that data and hang-up come in one event */
	for (bool exited_first : {false, true}) {
		SCOPED_TRACE(exited_first ? "writer gone before start" : "writer exits later");
		int fds[2], go[2];
		ASSERT_EQ(pipe(fds), 0);
		ASSERT_EQ(pipe(go), 0);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			close(fds[0]);
			close(go[1]);
			char c;
			if (write(fds[1], "line1\n", 6) != 6 ||
			    (!exited_first && read(go[0], &c, 1) != 0))
				_exit(1);
			_exit(0);
		}
		close(fds[1]);
		close(go[0]);
		if (exited_first) {
			close(go[1]);
			waitpid(pid, nullptr, 0);
		}

		rec_stream r;
		r.free_on_state = true;
		start(r, fds[0]);
		if (!exited_first) {
			ASSERT_TRUE(spin([&] { return !r.lines.empty(); }));
			EXPECT_EQ(r.state_calls, 0);
			close(go[1]); /* the child exits now */
		}
		ASSERT_TRUE(spin([&] { return r.state_calls > 0; }));
		EXPECT_EQ(r.lines, std::vector<std::string>{"line1"});
		EXPECT_EQ(r.read_bytes, std::vector<int>{6});
		/* the data is reported before the read that finds the end */
		EXPECT_FALSE(r.eof_at_read);
		EXPECT_TRUE(r.eof_at_state);
		EXPECT_TRUE(r.write_error_at_state);
		/* freed in the callback: nothing more may arrive */
		for (int i = 0; i < 5; i++)
			uloop_run_timeout(5);
		EXPECT_EQ(r.state_calls, 1);
		if (!exited_first)
			waitpid(pid, nullptr, 0);
	}
}

TEST_F(Ustream, WriteErrorReachesNotifyState)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	close(fds[0]); /* nobody reads: EPIPE (the loop ignores SIGPIPE) */
	rec_stream r;
	start(r, fds[1]);

	EXPECT_EQ(ustream_write(&r.sf.stream, "abc", 3, false), -1);
	EXPECT_TRUE(r.sf.stream.write_error);
	EXPECT_EQ(r.state_calls, 0) << "notify_state is deferred to the loop";
	ASSERT_TRUE(spin([&] { return r.state_calls > 0; }));
	EXPECT_TRUE(r.write_error_at_state);
	EXPECT_EQ(ustream_write(&r.sf.stream, "abc", 3, false), 0);
	EXPECT_EQ(ustream_printf(&r.sf.stream, "%d", 42), 0);
	stop(r);
}

struct sink {
	uloop_fd u{};
	std::string got;
};

TEST_F(Ustream, WritesBeyondThePipeAreBufferedAndKeepOrder)
{
	int fds[2];
	ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
	ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
	rec_stream w;
	start(w, fds[1], false);

	std::string expect;
	for (int i = 0; i < 5000; i++) {
		char line[32];
		int n = snprintf(line, sizeof(line), "%05d,", i);
		expect.append(line, static_cast<size_t>(n));
		ASSERT_EQ(ustream_printf(&w.sf.stream, "%05d,", i), n);
	}
	std::string big(3000, 'z'); /* longer than the printf stack buffer */
	ASSERT_EQ(ustream_printf(&w.sf.stream, "%s", big.c_str()), 3000);
	expect += big;
	EXPECT_GT(ustream_pending_data(&w.sf.stream, true), 0);
	EXPECT_FALSE(ustream_write_pending(&w.sf.stream)) << "the reader has not started";

	sink s;
	s.u.fd = fds[0];
	s.u.cb = [](uloop_fd *u, unsigned int) {
		sink *me = container_of(u, sink, u);
		char buf[1024];
		ssize_t n;
		while ((n = read(u->fd, buf, sizeof(buf))) > 0)
			me->got.append(buf, static_cast<size_t>(n));
	};
	ASSERT_EQ(uloop_fd_add(&s.u, ULOOP_READ), 0);
	ASSERT_TRUE(spin([&] { return s.got.size() >= expect.size(); }));
	EXPECT_EQ(s.got, expect);
	EXPECT_EQ(ustream_pending_data(&w.sf.stream, true), 0);
	EXPECT_TRUE(ustream_write_pending(&w.sf.stream));
	EXPECT_GT(w.written, 0);
	EXPECT_EQ(w.state_calls, 0);

	uloop_fd_delete(&s.u);
	close(fds[0]);
	stop(w);
}

TEST_F(Ustream, FullReadBufferPausesUntilConsumed)
{
	struct {
		const char *name;
		int buffer_len, max_buffers;
		int cap; /* most bytes buffered at once */
	} cases[] = {
	        {"default single buffer", 0, 0, 4096},
	        {"three small buffers", 16, 3, 48},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		rec_stream r;
		r.consume = false;
		r.sf.stream.r.buffer_len = c.buffer_len;
		r.sf.stream.r.max_buffers = c.max_buffers;
		start(r, fds[0]);

		std::string data;
		for (int i = 0; i < 10000; i++)
			data += static_cast<char>('a' + i % 26);
		ASSERT_EQ(write(fds[1], data.data(), data.size()),
		          static_cast<ssize_t>(data.size()));

		ASSERT_TRUE(
		        spin([&] { return ustream_pending_data(&r.sf.stream, false) == c.cap; }));
		for (int i = 0; i < 5; i++)
			uloop_run_timeout(2);
		EXPECT_EQ(ustream_pending_data(&r.sf.stream, false), c.cap);
		EXPECT_NE(r.sf.stream.read_blocked, 0);

		/* drain from outside any callback: reading must resume by itself */
		std::string got;
		ASSERT_TRUE(spin([&] {
			int len;
			char *buf;
			while ((buf = ustream_get_read_buf(&r.sf.stream, &len)) != nullptr) {
				EXPECT_LE(len, c.buffer_len ? c.buffer_len : 4096);
				got.append(buf, static_cast<size_t>(len));
				ustream_consume(&r.sf.stream, len);
			}
			return got.size() == data.size();
		}));
		EXPECT_EQ(got, data);
		for (int b : r.read_bytes)
			EXPECT_LE(b, c.cap);
		stop(r);
		close(fds[1]);
	}
}

TEST_F(Ustream, RandomChunksAndConsumesKeepTheByteStream)
{
	struct {
		int buffer_len, max_buffers;
	} cases[] = {{7, 1}, {7, 4}, {64, 2}};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.buffer_len << "x" << c.max_buffers);
		std::mt19937 rng(static_cast<unsigned>(c.buffer_len * 10 + c.max_buffers));
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		rec_stream r;
		r.consume = false;
		r.sf.stream.r.buffer_len = c.buffer_len;
		r.sf.stream.r.max_buffers = c.max_buffers;
		start(r, fds[0]);

		std::string data;
		for (int i = 0; i < 3000; i++)
			data += static_cast<char>('A' + (i * 7) % 57);
		size_t sent = 0;
		std::string got;
		/* consume random amounts, checking each chunk against the stream so far */
		auto take = [&] {
			int len;
			char *buf = ustream_get_read_buf(&r.sf.stream, &len);
			if (!buf)
				return;
			EXPECT_LE(len, c.buffer_len);
			EXPECT_EQ(buf[len], '\0');
			EXPECT_EQ(data.compare(got.size(), static_cast<size_t>(len), buf,
			                       static_cast<size_t>(len)),
			          0);
			int n = static_cast<int>(rng() % static_cast<unsigned>(len + 1));
			got.append(buf, static_cast<size_t>(n));
			ustream_consume(&r.sf.stream, n);
		};
		ASSERT_TRUE(spin([&] {
			if (sent < data.size()) {
				size_t n = std::min<size_t>(1 + rng() % 40, data.size() - sent);
				EXPECT_EQ(write(fds[1], data.data() + sent, n),
				          static_cast<ssize_t>(n));
				sent += n;
			}
			take();
			take();
			return got.size() == data.size();
		}));
		EXPECT_EQ(got, data);
		stop(r);
		close(fds[1]);
	}
}

TEST_F(Ustream, UserBlockHoldsInputBack)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	rec_stream r;
	start(r, fds[0]);
	ustream_set_read_blocked(&r.sf.stream, true);
	EXPECT_TRUE(ustream_read_blocked(&r.sf.stream));
	ASSERT_EQ(write(fds[1], "a\nb\n", 4), 4);
	for (int i = 0; i < 5; i++)
		uloop_run_timeout(2);
	EXPECT_TRUE(r.read_bytes.empty());

	ustream_set_read_blocked(&r.sf.stream, false);
	EXPECT_FALSE(ustream_read_blocked(&r.sf.stream));
	ASSERT_TRUE(spin([&] { return r.lines.size() == 2; }));
	EXPECT_EQ(r.lines, (std::vector<std::string>{"a", "b"}));
	stop(r);
	close(fds[1]);
}

TEST_F(Ustream, OutputQueuedAroundEofIsDeliveredAndReportedWhenDrained)
{
	for (bool after_eof : {false, true}) {
		SCOPED_TRACE(after_eof ? "written after eof" : "queued before eof");
		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		int small = 4096;
		ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
		rec_stream r;
		start(r, sv[0], false);

		std::string big(256 * 1024, 'q');
		auto put = [&] {
			ASSERT_EQ(ustream_write(&r.sf.stream, big.data(),
			                        static_cast<int>(big.size()), false),
			          static_cast<int>(big.size()));
			ASSERT_GT(ustream_pending_data(&r.sf.stream, true), 0);
		};
		if (!after_eof)
			put();
		ASSERT_EQ(shutdown(sv[1], SHUT_WR), 0);
		ASSERT_TRUE(spin([&] { return r.state_calls == 1; }));
		EXPECT_TRUE(r.eof_at_state);
		EXPECT_FALSE(r.write_error_at_state);
		if (after_eof)
			put(); /* the fd watched nothing any more: this must revive it */

		/* the peer reads everything; the drained write side reports once more */
		std::string got;
		ASSERT_TRUE(spin([&] {
			char buf[65536];
			ssize_t n;
			while ((n = recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT)) > 0)
				got.append(buf, static_cast<size_t>(n));
			return r.state_calls == 2 && got.size() == big.size();
		}));
		EXPECT_EQ(got, big);
		EXPECT_EQ(ustream_pending_data(&r.sf.stream, true), 0);
		stop(r);
		close(sv[1]);
	}
}

} // namespace
