// Passed descriptors between real processes: each one reaches the request or
// the call it was sent with, however the frames around it share the socket.
#include "bus_fixture.h"
#include "platform/ubus/ubus_wire.h"

#include <arpa/inet.h>
#include <array>
#include <fcntl.h>
#include <sys/uio.h>

using namespace bus_test;

using namespace std::chrono_literals;

namespace
{

// Stops a process for the scope, so that what is sent to it piles up in its
// socket and is read at once.
struct Paused {
	pid_t pid;
	explicit Paused(pid_t p) : pid(p)
	{
		kill(pid, SIGSTOP);
	}
	~Paused()
	{
		kill(pid, SIGCONT);
	}
};

int pipe_with(const char *text)
{
	int p[2];
	if (pipe2(p, O_CLOEXEC) != 0)
		return -1;
	if (write(p[1], text, strlen(text)) != static_cast<ssize_t>(strlen(text)))
		perror("write");
	close(p[1]);
	return p[0];
}

struct PipeCall {
	ubus_request req = {};
	std::string text, data;
	static void on_fd(ubus_request *req, int fd) noexcept
	{
		char buf[32] = {};
		ssize_t n = read(fd, buf, sizeof(buf) - 1);
		static_cast<PipeCall *>(req->priv)->text = n > 0 ? buf : "(empty)";
		close(fd);
	}
	static void on_data(ubus_request *req, int, blob_attr *msg) noexcept
	{
		static_cast<PipeCall *>(req->priv)->data = to_json(msg);
	}
};

// "fdinfo" with {"tag": tag}, as the frame a raw client would write.
std::vector<uint8_t> fdinfo_frame(uint32_t obj, uint16_t seq, const char *tag)
{
	blob_buf b = {};
	blob_buf_init(&b, 0);
	blob_put_u32(&b, UBUS_ATTR_OBJID, obj);
	blob_put_string(&b, UBUS_ATTR_METHOD, "fdinfo");
	void *data = blob_nest_start(&b, UBUS_ATTR_DATA);
	blobmsg_add_string(&b, "tag", tag);
	blob_nest_end(&b, data);
	ubus_msghdr h = {
	        .version = 0, .type = UBUS_MSG_INVOKE, .seq = htons(seq), .peer = htonl(obj)};
	std::vector<uint8_t> f(sizeof(h) + blob_pad_len(b.head));
	memcpy(f.data(), &h, sizeof(h));
	memcpy(f.data() + sizeof(h), b.head, blob_pad_len(b.head));
	blob_buf_free(&b);
	return f;
}

int raw_connect(const std::string &path)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
	uint8_t hello[12];
	if (connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) != 0 ||
	    read(fd, hello, sizeof(hello)) != static_cast<ssize_t>(sizeof(hello))) {
		close(fd);
		return -1;
	}
	return fd;
}

} // namespace

// The reply's data and the status carrying the server's pipe reach the caller
// together; the pipe goes to fd_cb.
TEST_F(BusFixture, StatusDescriptorReachesTheWaitingCaller)
{
	uint32_t id = test_id();
	PipeCall call;
	ASSERT_EQ(ubus_invoke_async(ctx, id, "pipe", nullptr, &call.req), 0);
	call.req.fd_cb = PipeCall::on_fd;
	call.req.data_cb = PipeCall::on_data;
	call.req.priv = &call;
	ASSERT_EQ(peer.expect("piped"), "piped");
	// an answer from the server through another connection comes after the
	// pipe's frames have reached this one
	ubus_context *other = ubus_connect(daemon.socket().c_str());
	ASSERT_NE(other, nullptr);
	EXPECT_EQ(ubus_invoke(other, id, "echo", json("{\"id\":1}"), nullptr, nullptr, 2000), 0);
	ubus_free(other);
	EXPECT_EQ(ubus_complete_request(ctx, &call.req, 2000), 0);
	EXPECT_EQ(call.data, "{\"reply\":\"data\"}");
	EXPECT_EQ(call.text, "server text");
}

// While the server is busy, a call without a descriptor and one with it pile
// up in its socket: each handler sees only its own caller's descriptor.
TEST_F(BusFixture, CallerDescriptorReachesOnlyItsOwnCall)
{
	uint32_t id = test_id(), found = 0;
	ubus_context *b_ctx = ubus_connect(daemon.socket().c_str());
	ASSERT_NE(b_ctx, nullptr);
	ubus_request a = {}, b_req = {};
	{
		Paused busy(peer.pid());
		ASSERT_EQ(ubus_invoke_async(ctx, id, "fdinfo", json("{\"tag\":\"A\"}"), &a), 0);
		// answered by the daemon after it passed the call on
		ASSERT_EQ(ubus_lookup_id(ctx, "test", &found), 0);
		ASSERT_EQ(ubus_invoke_async_fd(b_ctx, id, "fdinfo", json("{\"tag\":\"B\"}"), &b_req,
		                               pipe_with("from B")),
		          0);
		ASSERT_EQ(ubus_lookup_id(b_ctx, "test", &found), 0);
	}
	EXPECT_EQ(peer.expect("fdinfo"), "fdinfo A none");
	EXPECT_EQ(peer.expect("fdinfo"), "fdinfo B from B");
	EXPECT_EQ(ubus_complete_request(ctx, &a, 2000), 0);
	EXPECT_EQ(ubus_complete_request(b_ctx, &b_req, 2000), 0);
	ubus_free(b_ctx);
}

// The daemon, too, keeps a descriptor with the frame it came with when a
// client's writes pack several calls into one read.
TEST_F(BusFixture, DaemonForwardsEachDescriptorWithItsCall)
{
	uint32_t id = test_id();
	struct Write {
		std::vector<int> frames; // A = 0, B = 1, C = 2
		const char *fd;
	};
	struct {
		const char *what;
		std::vector<Write> writes;
		std::array<const char *, 3> seen;
	} cases[] = {
	        {"on the first frame of a read", {{{0, 1, 2}, "x"}}, {"x", "none", "none"}},
	        {"on the middle frame", {{{0}, nullptr}, {{1, 2}, "x"}}, {"none", "x", "none"}},
	        {"on the last frame", {{{0, 1}, nullptr}, {{2}, "x"}}, {"none", "none", "x"}},
	        {"two in one read", {{{0}, nullptr}, {{1}, "x"}, {{2}, "y"}}, {"none", "x", "y"}},
	};
	uint16_t seq = 1;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		int sock = raw_connect(daemon.socket());
		ASSERT_GE(sock, 0);
		{
			Paused busy(daemon.process().pid());
			for (auto &w : c.writes) {
				std::vector<uint8_t> bytes;
				for (int f : w.frames) {
					auto fr = fdinfo_frame(id, seq++,
					                       f == 0   ? "A"
					                       : f == 1 ? "B"
					                                : "C");
					bytes.insert(bytes.end(), fr.begin(), fr.end());
				}
				iovec iov = {.iov_base = bytes.data(), .iov_len = bytes.size()};
				msghdr mh = {};
				mh.msg_iov = &iov;
				mh.msg_iovlen = 1;
				union ubus_wire_fdbuf cm;
				int fd = w.fd ? pipe_with(w.fd) : -1;
				ubus_wire_attach_fd(&mh, &cm, fd);
				ASSERT_EQ(sendmsg(sock, &mh, MSG_NOSIGNAL),
				          static_cast<ssize_t>(bytes.size()));
				if (fd >= 0)
					close(fd);
			}
		}
		const char *tags[] = {"A", "B", "C"};
		for (size_t i = 0; i < 3; i++)
			EXPECT_EQ(peer.expect("fdinfo"),
			          std::string("fdinfo ") + tags[i] + " " + c.seen[i]);
		close(sock);
	}
}
