// Raw bytes at the bus daemon: a broken frame drops only the client that sent
// it; requests it cannot serve get a status. Frames are written by hand in
// wire byte order (big-endian header fields, blob headers).
#include "bus_fixture.h"

using namespace bus_test;

using namespace std::chrono_literals;

namespace
{

using Bytes = std::vector<uint8_t>;

int raw_connect(const std::string &path)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
	if (connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// Reads n bytes; false on EOF or timeout.
bool read_n(int fd, uint8_t *buf, size_t n, int timeout_ms = 2000)
{
	size_t got = 0;
	while (got < n) {
		pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
		if (poll(&p, 1, timeout_ms) <= 0)
			return false;
		ssize_t r = read(fd, buf + got, n - got);
		if (r <= 0)
			return false;
		got += static_cast<size_t>(r);
	}
	return true;
}

struct Frame {
	uint8_t type = 0;
	Bytes body;
};

bool read_frame(int fd, Frame &f)
{
	uint8_t hdr[12];
	if (!read_n(fd, hdr, sizeof(hdr)))
		return false;
	size_t len = ((size_t(hdr[9]) << 16) | (size_t(hdr[10]) << 8) | hdr[11]) - 4;
	f.type = hdr[1];
	f.body.assign(len, 0);
	return read_n(fd, f.body.data(), len);
}

// True when the daemon has closed this connection.
bool closed_by_daemon(int fd)
{
	uint8_t tmp[256];
	for (;;) {
		pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
		if (poll(&p, 1, 2000) <= 0)
			return false;
		ssize_t r = read(fd, tmp, sizeof(tmp));
		if (r <= 0)
			return true;
	}
}

Bytes frame(uint8_t type, const Bytes &payload, uint32_t raw_len = 0)
{
	if (!raw_len)
		raw_len = static_cast<uint32_t>(payload.size() + 4);
	Bytes f = {0,
	           type,
	           0,
	           1,
	           0,
	           0,
	           0,
	           0,
	           0,
	           uint8_t(raw_len >> 16),
	           uint8_t(raw_len >> 8),
	           uint8_t(raw_len)};
	for (uint8_t byte : payload)
		f.push_back(byte);
	return f;
}

const Bytes lookup_bad_path = {
        // OBJPATH whose header claims 0x100 bytes in a 12-byte body: taken as absent
        0x02, 0x00, 0x01, 0x00, 't', 'e', 's', 't', 0, 0, 0, 0,
};

} // namespace

TEST_F(BusFixture, MalformedFramesDropOnlyTheSender)
{
	struct {
		const char *what;
		Bytes bytes;
		bool dropped;
		int status; // expected STATUS when not dropped, -1 for none
	} cases[] = {
	        {"truncated header then close", {0, 3, 0}, false, -1},
	        {"body length below 4", frame(UBUS_MSG_PING, {}, 3), true, -1},
	        {"body length zero", Bytes{0, UBUS_MSG_PING, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, true,
	         -1},
	        {"body over the message limit", frame(UBUS_MSG_PING, {}, UBUS_MAX_MSGLEN + 8), true,
	         -1},
	        {"largest body length", frame(UBUS_MSG_LOOKUP, {}, 0xffffff), true, -1},
	        {"unknown type", frame(42, {}), false, UBUS_STATUS_INVALID_COMMAND},
	        {"HELLO from a client", frame(UBUS_MSG_HELLO, {}), false,
	         UBUS_STATUS_INVALID_COMMAND},
	        {"MONITOR from a client", frame(UBUS_MSG_MONITOR, {}), false,
	         UBUS_STATUS_INVALID_COMMAND},
	        {"lying attribute length", frame(UBUS_MSG_LOOKUP, lookup_bad_path), false, 0},
	        {"invoke without method", frame(UBUS_MSG_INVOKE, {0x03, 0, 0, 8, 0, 0, 4, 0}),
	         false, UBUS_STATUS_INVALID_ARGUMENT},
	        {"int32 attribute of 2 bytes",
	         frame(UBUS_MSG_REMOVE_OBJECT, {0x03, 0, 0, 6, 1, 2, 0, 0}), false,
	         UBUS_STATUS_INVALID_ARGUMENT},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		int fd = raw_connect(daemon.socket());
		ASSERT_GE(fd, 0);
		Frame hello;
		ASSERT_TRUE(read_frame(fd, hello));
		EXPECT_EQ(hello.type, UBUS_MSG_HELLO);
		ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()),
		          static_cast<ssize_t>(c.bytes.size()));
		if (c.dropped) {
			EXPECT_TRUE(closed_by_daemon(fd));
		} else if (c.status >= 0) {
			Frame f;
			do {
				ASSERT_TRUE(read_frame(fd, f));
			} while (f.type == UBUS_MSG_DATA);
			ASSERT_EQ(f.type, UBUS_MSG_STATUS);
			ASSERT_GE(f.body.size(), 8u);
			EXPECT_EQ(f.body[7], c.status);
		}
		close(fd);
		// everybody else is still served
		EXPECT_TRUE(daemon.alive());
		EXPECT_EQ(ubus_invoke(ctx, test_id(), "status", json("{\"code\":0}"), nullptr,
		                      nullptr, 2000),
		          0);
	}
}

TEST_F(BusFixture, PingIsEchoedAsDataThenStatus)
{
	int fd = raw_connect(daemon.socket());
	ASSERT_GE(fd, 0);
	Frame f;
	ASSERT_TRUE(read_frame(fd, f));
	// body: one unknown attribute id 20, echoed as it came
	Bytes ping = frame(UBUS_MSG_PING, {0x14, 0, 0, 8, 1, 2, 3, 4});
	ASSERT_EQ(write(fd, ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
	ASSERT_TRUE(read_frame(fd, f));
	EXPECT_EQ(f.type, UBUS_MSG_DATA);
	EXPECT_EQ(f.body, (Bytes{0x14, 0, 0, 8, 1, 2, 3, 4}));
	ASSERT_TRUE(read_frame(fd, f));
	EXPECT_EQ(f.type, UBUS_MSG_STATUS);
	EXPECT_EQ(f.body, (Bytes{0x01, 0, 0, 8, 0, 0, 0, 0}));
	close(fd);
}

TEST_F(BusFixture, FramesSplitAcrossWritesAndPackedTogetherAreAllServed)
{
	int fd = raw_connect(daemon.socket());
	ASSERT_GE(fd, 0);
	Frame f;
	ASSERT_TRUE(read_frame(fd, f));
	Bytes two = frame(42, {});
	Bytes more = frame(42, {});
	two.insert(two.end(), more.begin(), more.end());
	// the first frame in one write with half of the second, then the rest byte by byte
	ASSERT_EQ(write(fd, two.data(), 18), 18);
	for (size_t i = 18; i < two.size(); i++) {
		usleep(1000);
		ASSERT_EQ(write(fd, &two[i], 1), 1);
	}
	for (int i = 0; i < 2; i++) {
		ASSERT_TRUE(read_frame(fd, f));
		EXPECT_EQ(f.type, UBUS_MSG_STATUS);
		EXPECT_EQ(f.body[7], UBUS_STATUS_INVALID_COMMAND);
	}
	close(fd);
}

TEST_F(BusFixture, ClientThatNeverReadsIsDroppedNotBuffered)
{
	int fd = raw_connect(daemon.socket());
	ASSERT_GE(fd, 0);
	// PINGs of almost 1 MiB each, whose echoes this client never reads
	Bytes body(UBUS_MAX_MSGLEN - 16, 0);
	body[0] = 0x14;
	uint32_t raw = static_cast<uint32_t>(body.size());
	body[1] = uint8_t(raw >> 16);
	body[2] = uint8_t(raw >> 8);
	body[3] = uint8_t(raw);
	Bytes ping = frame(UBUS_MSG_PING, body);
	bool refused = false;
	int64_t end = now_ms() + 20000;

	for (int i = 0; i < 40 && !refused && now_ms() < end; i++) {
		size_t off = 0;
		while (off < ping.size() && now_ms() < end) {
			pollfd p = {.fd = fd, .events = POLLOUT, .revents = 0};
			if (poll(&p, 1, 200) <= 0)
				continue;
			ssize_t n = send(fd, ping.data() + off, ping.size() - off, MSG_NOSIGNAL);
			if (n < 0) {
				refused = true;
				break;
			}
			off += static_cast<size_t>(n);
		}
	}
	EXPECT_TRUE(refused || closed_by_daemon(fd));
	close(fd);
	EXPECT_TRUE(daemon.alive());
	EXPECT_EQ(ubus_invoke(ctx, test_id(), "multi", nullptr, nullptr, nullptr, 2000), 0);
}

// The daemon reads a bounded number of times per wake-up; every frame that
// has arrived is still answered, also when the socket is empty by then.
TEST_F(BusFixture, EveryPackedFrameIsAnsweredAcrossWakeUps)
{
	const size_t counts[] = {63, 64, 65, 200};
	for (size_t n : counts) {
		SCOPED_TRACE(n);
		int fd = raw_connect(daemon.socket());
		ASSERT_GE(fd, 0);
		Frame f;
		ASSERT_TRUE(read_frame(fd, f));
		Bytes pings;
		for (size_t i = 0; i < n; i++) {
			Bytes p = frame(UBUS_MSG_PING, {});
			pings.insert(pings.end(), p.begin(), p.end());
		}
		ASSERT_EQ(write(fd, pings.data(), pings.size()),
		          static_cast<ssize_t>(pings.size()));
		size_t statuses = 0;
		while (statuses < n && read_frame(fd, f))
			statuses += f.type == UBUS_MSG_STATUS;
		EXPECT_EQ(statuses, n);
		close(fd);
	}
}
