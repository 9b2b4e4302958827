// The client library's frames byte for byte, against a scripted daemon on a
// real socket. Expected bytes are the captures of the wire protocol notes
// (big-endian header fields, blob attributes padded to 4 bytes).
#include <libubus.h>
extern "C" {
#include <libubox/blobmsg_json.h>
}
#include "platform/ubus/ubus_wire.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Joins the parts as they are and adds no padding, so each one must already fill a multiple of 4
// bytes.
Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes r;
	for (auto &p : parts)
		for (uint8_t b : p)
			r.push_back(b);
	return r;
}

// The 8 byte message header followed by the 4 byte header of the outer blob attribute. That
// attribute's length counts its own header: the 12 bytes of path_test give 16, sent as 0, 0, 0,
// 0x10.
Bytes hdr(uint8_t type, uint16_t seq, uint32_t peer, size_t body_payload)
{
	uint32_t raw = static_cast<uint32_t>(body_payload + 4);
	return {0,
	        type,
	        uint8_t(seq >> 8),
	        uint8_t(seq),
	        uint8_t(peer >> 24),
	        uint8_t(peer >> 16),
	        uint8_t(peer >> 8),
	        uint8_t(peer),
	        uint8_t(raw >> 24),
	        uint8_t(raw >> 16),
	        uint8_t(raw >> 8),
	        uint8_t(raw)};
}

Bytes msg(uint8_t type, uint16_t seq, uint32_t peer, const Bytes &body)
{
	return cat({hdr(type, seq, peer, body.size()), body});
}

// Length 8 is the 4 byte attribute header plus the value in big-endian order.
Bytes u32attr(uint8_t id, uint32_t v)
{
	return {id, 0, 0, 8, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

const Bytes status_ok = u32attr(UBUS_ATTR_STATUS, 0);
// Length 9 covers the header, "test" and its NUL. The three padding bytes are sent but not
// counted.
const Bytes path_test = {0x02, 0, 0, 9, 't', 'e', 's', 't', 0, 0, 0, 0};

// {"status":7,"desc":"ONLINE"} as blobmsg members
const Bytes members = {
        0x85, 0, 0, 0x14, 0, 6, 's', 't', 'a', 't', 'u', 's', 0,   0,   0,   0,   0,   0,   0, 7,
        0x83, 0, 0, 0x13, 0, 4, 'd', 'e', 's', 'c', 0,   0,   'O', 'N', 'L', 'I', 'N', 'E', 0, 0,
};

// method "get" with arguments id:INT32 and name:STRING
const Bytes sig_get = {
        0x82, 0,    0, 0x2c, 0,   3,   'g', 'e', 't', 0, 0, 0, 0x85, 0,    0,
        0x10, 0,    2, 'i',  'd', 0,   0,   0,   0,   0, 0, 0, 5,    0x85, 0,
        0,    0x10, 0, 4,    'n', 'a', 'm', 'e', 0,   0, 0, 0, 0,    3,
};

// One exchange. The size of expect decides how many bytes the daemon reads before it answers, and
// reply may hold several frames.
struct Step {
	Bytes expect;
	Bytes reply;
};

// A listening socket "s" in a new temporary directory.
int listen_in_tmp(std::string &dir, std::string &path)
{
	// A writable array, since mkdtemp replaces the X's in place.
	char tmpl[] = "/tmp/lv-ubus-unit-XXXXXX";
	dir = mkdtemp(tmpl) ? tmpl : "";
	path = dir + "/s";
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
	if (bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) || listen(fd, 1))
		perror("bind");
	return fd;
}

// Accepts one client, sends HELLO, then for each step reads exactly the
// expected bytes and answers.
class ScriptedDaemon
{
      public:
	explicit ScriptedDaemon(std::vector<Step> steps) : steps_(std::move(steps))
	{
		// The socket listens before the thread starts, so a client can connect as soon as the
		// constructor returns and waits in the backlog until accept.
		lfd_ = listen_in_tmp(dir_, path_);
		thread_ = std::thread([this] { run(); });
	}
	void join()
	{
		// Lets the test join before it reads mismatches and the destructor call this again.
		if (thread_.joinable())
			thread_.join();
	}
	~ScriptedDaemon()
	{
		// The thread still uses the socket and the steps, so it has to finish first. It ends when
		// the client hangs up, so the context must be freed by then.
		join();
		close(lfd_);
		unlink(path_.c_str());
		rmdir(dir_.c_str());
	}
	const char *path() const
	{
		return path_.c_str();
	}
	// Filled by the daemon thread without a lock; read it only after join().
	std::vector<std::string> mismatches;

      private:
	void run()
	{
		int fd = accept(lfd_, nullptr, nullptr);
		// A HELLO frame: type and sequence 0, the client's id 0x1674fade in the peer field, and an
		// empty body of length 4.
		Bytes hello = {0, 0, 0, 0, 0x16, 0x74, 0xfa, 0xde, 0, 0, 0, 4};
		if (write(fd, hello.data(), hello.size()) != 12)
			return;
		for (size_t i = 0; i < steps_.size(); i++) {
			Bytes got(steps_[i].expect.size());
			size_t n = 0;
			// A stream read may return part of a frame, so reading goes on until the expected
			// count. If the client hangs up early, the rest stays zero and the comparison reports
			// it.
			while (n < got.size()) {
				ssize_t r = read(fd, got.data() + n, got.size() - n);
				if (r <= 0)
					break;
				n += static_cast<size_t>(r);
			}
			// A mismatch is only recorded and the reply still goes out, so the client doesn't sit
			// waiting for an answer.
			if (got != steps_[i].expect)
				mismatches.push_back("step " + std::to_string(i));
			if (write(fd, steps_[i].reply.data(), steps_[i].reply.size()) < 0)
				break;
		}
		// wait for the client to hang up
		char c;
		while (read(fd, &c, 1) > 0)
			;
		close(fd);
	}

	std::vector<Step> steps_;
	std::string dir_, path_;
	int lfd_ = -1;
	std::thread thread_;
};

int get_cb(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) noexcept
{
	return 0;
}
enum { GET_ID, GET_NAME, __GET_MAX };
/* in enum order: C++ has no array designators */
const blobmsg_policy get_policy[__GET_MAX] = {
        {.name = "id", .type = BLOBMSG_TYPE_INT32},
        {.name = "name", .type = BLOBMSG_TYPE_STRING},
};
const ubus_method methods[] = {UBUS_METHOD("get", get_cb, get_policy)};
// Its id starts at 0, so the first object added sends the whole signature and gets an id back; the
// next one sends only that id.
ubus_object_type type = UBUS_OBJECT_TYPE("t", methods);

// Copies the reply into the string behind priv as JSON text. The formatted text is heap memory and
// is freed here, and a failed format leaves the string empty.
void keep_json(ubus_request *req, int, blob_attr *m) noexcept
{
	char *s = blobmsg_format_json(m, true);
	static_cast<std::string *>(req->priv)->assign(s ? s : "");
	free(s);
}

} // namespace

TEST(Libubus, FramesMatchTheWireCaptures)
{
	const uint32_t obj = 0xeaa54a4f;
	// 0x2c is 44: the 4 byte header plus two members of 20 bytes each, the second being 19 bytes
	// and one of padding.
	Bytes data_attr = cat({{0x07, 0, 0, 0x2c}, members});
	// 0x30 is 48: the 4 byte header plus the 44 bytes of sig_get.
	Bytes add_body = cat({path_test, {0x06, 0, 0, 0x30}, sig_get});
	Bytes add2_body = cat({{0x02, 0, 0, 0x0a, 't', 'e', 's', 't', '2', 0, 0, 0},
	                       u32attr(UBUS_ATTR_OBJTYPE, 0x22222222)});
	// Sequence numbers 1 to 4 follow the order of the client's calls below, so a request added in
	// between shifts every later frame.
	ScriptedDaemon d({
	        // lookup "test"
	        {msg(UBUS_MSG_LOOKUP, 1, 0, path_test),
	         cat({msg(UBUS_MSG_DATA, 1, 0, cat({path_test, u32attr(UBUS_ATTR_OBJID, obj)})),
	              msg(UBUS_MSG_STATUS, 1, 0, status_ok)})},
	        // call get {"status":7,"desc":"ONLINE"}
	        {msg(UBUS_MSG_INVOKE, 2, obj,
	             cat({u32attr(UBUS_ATTR_OBJID, obj),
	                  {0x04, 0, 0, 8, 'g', 'e', 't', 0},
	                  data_attr})),
	         cat({msg(UBUS_MSG_DATA, 2, obj, cat({u32attr(UBUS_ATTR_OBJID, obj), data_attr})),
	              msg(UBUS_MSG_STATUS, 2, obj,
	                  cat({status_ok, u32attr(UBUS_ATTR_OBJID, obj)}))})},
	        // publish with the signature, then the same type by id
	        {msg(UBUS_MSG_ADD_OBJECT, 3, 0, add_body),
	         cat({msg(UBUS_MSG_DATA, 3, 0,
	                  cat({u32attr(UBUS_ATTR_OBJID, 0x11111111),
	                       u32attr(UBUS_ATTR_OBJTYPE, 0x22222222)})),
	              msg(UBUS_MSG_STATUS, 3, 0, status_ok)})},
	        {msg(UBUS_MSG_ADD_OBJECT, 4, 0, add2_body),
	         cat({msg(UBUS_MSG_DATA, 4, 0, u32attr(UBUS_ATTR_OBJID, 0x33333333)),
	              msg(UBUS_MSG_STATUS, 4, 0, status_ok)})},
	});

	ubus_context *ctx = ubus_connect(d.path());
	ASSERT_NE(ctx, nullptr);
	const uint8_t raw_id[] = {0x16, 0x74, 0xfa, 0xde};
	// Compared as raw bytes, because local_id keeps the byte order it had on the wire.
	EXPECT_EQ(memcmp(&ctx->local_id, raw_id, 4), 0);

	uint32_t id = 0;
	ASSERT_EQ(ubus_lookup_id(ctx, "test", &id), 0);
	EXPECT_EQ(id, obj);

	blob_buf b = {};
	blob_buf_init(&b, 0);
	// Builds the arguments from JSON; the encoding must match members byte for byte or step 1 of
	// the script is a mismatch.
	ASSERT_TRUE(blobmsg_add_json_from_string(&b, "{\"status\":7,\"desc\":\"ONLINE\"}"));
	std::string reply;
	EXPECT_EQ(ubus_invoke(ctx, id, "get", b.head, keep_json, &reply, 1000), 0);
	EXPECT_EQ(reply, "{\"status\":7,\"desc\":\"ONLINE\"}");

	ubus_object o1 = {}, o2 = {};
	o1.name = "test";
	o2.name = "test2";
	// Both share one type, so the id stored by the first add is what the second sends.
	o1.type = o2.type = &type;
	o1.methods = o2.methods = methods;
	o1.n_methods = o2.n_methods = ARRAY_SIZE(methods);
	EXPECT_EQ(ubus_add_object(ctx, &o1), 0);
	EXPECT_EQ(o1.id, 0x11111111u);
	EXPECT_EQ(type.id, 0x22222222u);
	EXPECT_EQ(ubus_add_object(ctx, &o2), 0);
	EXPECT_EQ(o2.id, 0x33333333u);

	// Closes the connection the daemon thread is waiting on; d.join() before this would never
	// return.
	ubus_free(ctx);
	blob_buf_free(&b);
	uloop_done();
	// The type outlives the test, so a repeated run would otherwise send the id where the script
	// expects the signature.
	type.id = 0;
	d.join();
	// The message is evaluated only on failure, so mismatches[0] is not touched when the list is
	// empty.
	EXPECT_TRUE(d.mismatches.empty()) << d.mismatches[0];
}

TEST(Libubus, StatusTexts)
{
	// 14 and -3 lie outside the known codes on either side, and the text then carries the number
	// itself.
	struct {
		int code;
		const char *text;
	} cases[] = {
	        {UBUS_STATUS_OK, "Success"},
	        {UBUS_STATUS_NO_DATA, "No response"},
	        {UBUS_STATUS_TIMEOUT, "Request timed out"},
	        {UBUS_STATUS_PARSE_ERROR, "Parsing message data failed"},
	        {UBUS_STATUS_SYSTEM_ERROR, "System error"},
	        {14, "Unknown error: 14"},
	        {-3, "Unknown error: -3"},
	};
	for (auto &c : cases)
		EXPECT_STREQ(ubus_strerror(c.code), c.text) << c.code;
}

TEST(Libubus, WireParseChecksShapesAndBounds)
{
	struct {
		const char *what;
		Bytes body;
		int present; // attribute expected, -1: none
	} cases[] = {
	        {"int32 of 4 bytes", u32attr(UBUS_ATTR_OBJID, 5), UBUS_ATTR_OBJID},
	        {"int32 of 2 bytes", {0x03, 0, 0, 6, 0, 5, 0, 0}, -1},
	        {"string with NUL", {0x04, 0, 0, 6, 'a', 0, 0, 0}, UBUS_ATTR_METHOD},
	        {"string without NUL", {0x04, 0, 0, 6, 'a', 'b', 0, 0}, -1},
	        {"int8 of 1 byte", {0x0a, 0, 0, 5, 1, 0, 0, 0}, UBUS_ATTR_NO_REPLY},
	        {"length past the body", {0x03, 0, 0, 0x20, 0, 0, 0, 5}, -1},
	        {"length below a header", {0x03, 0, 0, 2, 0, 0, 0, 5}, -1},
	        {"unknown id ignored", {0x30, 0, 0, 8, 0, 0, 0, 5}, -1},
	        {"last duplicate wins",
	         cat({u32attr(UBUS_ATTR_OBJID, 1), u32attr(UBUS_ATTR_OBJID, 2)}), UBUS_ATTR_OBJID},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Wraps the body in an outer attribute whose length includes its own header, so 8 bytes
		// give 12. Only the low length byte is filled in, which limits a body to 251 bytes.
		Bytes raw = cat({{0, 0, 0, uint8_t(c.body.size() + 4)}, c.body});
		// Left uninitialised: the parser has to set every slot, with null for an absent attribute.
		blob_attr *tb[UBUS_ATTR_MAX];
		ubus_wire_parse(reinterpret_cast<blob_attr *>(raw.data()), tb);
		// Every slot is checked, so an attribute stored under the wrong id fails as well.
		for (int i = 0; i < UBUS_ATTR_MAX; i++)
			EXPECT_EQ(tb[i] != nullptr, i == c.present) << i;
		// Presence alone can't tell the two apart; the value 2 shows that the later one was kept.
		if (std::string(c.what) == "last duplicate wins") {
			EXPECT_EQ(blob_get_u32(tb[UBUS_ATTR_OBJID]), 2u);
		}
	}
}

namespace
{

// A daemon that only says HELLO; the test then writes whatever it likes.
class BareDaemon
{
      public:
	BareDaemon()
	{
		lfd_ = listen_in_tmp(dir_, path_);
		// Accepting in a thread lets the test's own thread block in ubus_connect until the HELLO
		// arrives.
		thread_ = std::thread([this] {
			fd_ = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
			Bytes hello = {0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 4};
			if (fd_ >= 0 && write(fd_, hello.data(), hello.size()) != 12)
				perror("write");
		});
	}
	~BareDaemon()
	{
		if (thread_.joinable())
			thread_.join();
		if (fd_ >= 0)
			close(fd_);
		close(lfd_);
		unlink(path_.c_str());
		rmdir(dir_.c_str());
	}
	const char *path() const
	{
		return path_.c_str();
	}
	// The accepted connection, once the client has its HELLO.
	int conn()
	{
		// The join makes the thread's store to fd_ visible here. Call this after ubus_connect,
		// since the thread ends only once a client has connected.
		if (thread_.joinable())
			thread_.join();
		return fd_;
	}

      private:
	std::string dir_, path_;
	int lfd_ = -1, fd_ = -1;
	std::thread thread_;
};

// Writes bytes in one sendmsg; text, when given, goes along in a pipe.
bool send_part(int sock, const Bytes &b, const char *text)
{
	iovec iov = {.iov_base = const_cast<uint8_t *>(b.data()), .iov_len = b.size()};
	msghdr mh = {};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	// Declared outside the if, because the message header still points to it when sendmsg runs.
	union ubus_wire_fdbuf cm;
	int p[2] = {-1, -1};
	if (text) {
		if (pipe2(p, O_CLOEXEC) != 0 ||
		    write(p[1], text, strlen(text)) != static_cast<ssize_t>(strlen(text)))
			return false;
		// With the write end closed, the receiver reads the text and then end of file instead of
		// blocking.
		close(p[1]);
		ubus_wire_attach_fd(&mh, &cm, p[0]);
	}
	// MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE.
	bool ok = sendmsg(sock, &mh, MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
	// The kernel holds its own reference to a descriptor in flight, so the local copy can go once
	// sendmsg has returned.
	if (p[0] >= 0)
		close(p[0]);
	return ok;
}

// One asynchronous request and what came back for it. The callbacks find the record through
// req->priv, so it has to stay in place until the request is done.
struct FdCall {
	ubus_request req = {};
	std::string text; // what the descriptor handed to fd_cb held
	bool done = false;
	static void on_fd(ubus_request *req, int fd) noexcept
	{
		// Zeroed and read one byte short, so the text is terminated.
		char buf[16] = {};
		ssize_t n = read(fd, buf, sizeof(buf) - 1);
		// "(empty)" tells a descriptor without data from no descriptor at all, which leaves text
		// as "".
		static_cast<FdCall *>(req->priv)->text = n > 0 ? buf : "(empty)";
		close(fd);
	}
	static void on_done(ubus_request *req, int) noexcept
	{
		static_cast<FdCall *>(req->priv)->done = true;
	}
};

} // namespace

// A descriptor belongs to the frame it was sent with, however the frames of
// the stream were cut into writes and so into reads.
TEST(Libubus, DescriptorStaysWithItsFrameInEveryPacking)
{
	const uint32_t obj = 0x1234;
	auto status = [&](uint16_t seq) {
		return msg(UBUS_MSG_STATUS, seq, obj,
		           cat({status_ok, u32attr(UBUS_ATTR_OBJID, obj)}));
	};
	Bytes s1 = status(1), s2 = status(2), s3 = status(3);
	// Belongs to request 1 but is a data frame, so a descriptor sent with it must not reach the
	// status that follows.
	Bytes d1 = msg(UBUS_MSG_DATA, 1, obj,
	               cat({u32attr(UBUS_ATTR_OBJID, obj), {0x07, 0, 0, 0x2c}, members}));
	// A cut at 5 falls inside the 12 bytes of headers, so the reader gets a frame whose length it
	// can't know yet.
	auto head = [](const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); };
	auto tail = [](const Bytes &b, size_t n) { return Bytes(b.begin() + long(n), b.end()); };
	struct Write {
		Bytes bytes;
		const char *fd;
	};
	// A descriptor counts for the frame that starts its write. With s1 sent alone and then s2 and
	// s3 together with "x", request 2 gets it. The last case sends it with d1, so no request sees
	// it.
	struct {
		const char *what;
		std::vector<Write> writes;
		std::array<std::string, 3> got; // per request, "" for no descriptor
	} cases[] = {
	        {"on the first frame of a read", {{cat({s1, s2, s3}), "x"}}, {"x", "", ""}},
	        {"on the middle frame", {{s1, nullptr}, {cat({s2, s3}), "x"}}, {"", "x", ""}},
	        {"on the last frame", {{cat({s1, s2}), nullptr}, {s3, "x"}}, {"", "", "x"}},
	        {"two in one read", {{s1, nullptr}, {s2, "x"}, {s3, "y"}}, {"", "x", "y"}},
	        {"frame split after it",
	         {{cat({s1, head(s2, 5)}), "x"}, {cat({tail(s2, 5), s3}), nullptr}},
	         {"x", "", ""}},
	        {"header split",
	         {{s1, nullptr}, {head(s2, 5), "x"}, {cat({tail(s2, 5), s3}), nullptr}},
	         {"", "x", ""}},
	        {"status after data", {{d1, nullptr}, {cat({s1, s2, s3}), "x"}}, {"x", "", ""}},
	        {"with the data, not the status", {{cat({d1, s1, s2, s3}), "x"}}, {"", "", ""}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		BareDaemon d;
		ubus_context *ctx = ubus_connect(d.path());
		ASSERT_NE(ctx, nullptr);
		int sock = d.conn();
		ASSERT_GE(sock, 0);
		FdCall calls[3];
		for (auto &call : calls) {
			// The context is new for each case, so the three requests take sequence numbers 1 to 3
			// and match s1 to s3.
			ASSERT_EQ(ubus_invoke_async(ctx, obj, "m", nullptr, &call.req), 0);
			// Set after the invoke, which prepares the request record. No reply is lost in
			// between, because nothing has been sent yet.
			call.req.fd_cb = FdCall::on_fd;
			call.req.complete_cb = FdCall::on_done;
			call.req.priv = &call;
			ubus_complete_request_async(ctx, &call.req);
		}
		// everything is queued before the library reads anything
		for (auto &w : c.writes)
			ASSERT_TRUE(send_part(sock, w.bytes, w.fd));
		ubus_add_uloop(ctx);
		// At most 200 turns of 10 ms, so a lost frame ends in failed checks after about two
		// seconds rather than a hang.
		for (int i = 0; i < 200 && !(calls[0].done && calls[1].done && calls[2].done); i++)
			uloop_run_timeout(10);
		for (size_t i = 0; i < 3; i++) {
			EXPECT_TRUE(calls[i].done) << i;
			EXPECT_EQ(calls[i].text, c.got[i]) << "request " << i + 1;
		}
		ubus_free(ctx);
		uloop_done();
	}
}
