// Losing the bus daemon or the other client: nobody hangs, reconnecting on
// the same context brings the objects back.
#include "bus_fixture.h"

#include "platform/testing/lv_test_clock.h"

#include <fstream>
#include <thread>

using namespace bus_test;

using namespace std::chrono_literals;

namespace
{

int g_lost;
void count_lost(ubus_context *) noexcept
{
	g_lost++;
}

int mine_cb(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) noexcept
{
	return 0;
}
const ubus_method mine_methods[] = {UBUS_METHOD_NOARG("ping", mine_cb)};
ubus_object_type mine_type = UBUS_OBJECT_TYPE("mine", mine_methods);

// An object named "mine" with one method, not yet on the bus.
ubus_object mine_object()
{
	ubus_object o = {};
	o.name = "mine";
	o.type = &mine_type;
	o.methods = mine_methods;
	o.n_methods = ARRAY_SIZE(mine_methods);
	return o;
}

} // namespace

TEST_F(BusFixture, DaemonRestartLosesConnectionAndReconnectRepublishes)
{
	ubus_object mine = mine_object();
	ASSERT_EQ(ubus_add_object(ctx, &mine), 0);
	uint32_t old_id = mine.id;
	g_lost = 0;
	ctx->connection_lost = count_lost;

	Collected pending;
	ASSERT_EQ(ubus_invoke_async(ctx, test_id(), "hang", nullptr, &pending.req), 0);
	pending.arm(ctx);
	ASSERT_EQ(peer.expect("hanging"), "hanging");

	(void)daemon.process().stop(SIGKILL);
	ASSERT_TRUE(run_until([&] { return g_lost > 0 && pending.done; }));
	EXPECT_EQ(pending.status, UBUS_STATUS_TIMEOUT);
	EXPECT_EQ(peer.expect("lost"), "lost");
	// while the daemon is away calls fail at once and the object stays ours
	EXPECT_NE(ubus_lookup_id(ctx, "test", nullptr), 0);
	EXPECT_NE(ubus_remove_object(ctx, &mine), 0);
	EXPECT_EQ(ubus_notify(ctx, &mine, "x", nullptr, -1), 0);
	EXPECT_EQ(ubus_reconnect(ctx, daemon.socket().c_str()), UBUS_STATUS_CONNECTION_FAILED);

	ASSERT_TRUE(daemon.start(dir.path()));
	EXPECT_EQ(peer.expect("reconnected").rfind("reconnected ", 0), 0u);
	ASSERT_EQ(ubus_reconnect(ctx, daemon.socket().c_str()), 0);
	ubus_add_uloop(ctx);
	EXPECT_NE(mine.id, 0u);
	EXPECT_NE(mine.id, old_id);

	// both objects answer again, seen from a fresh connection
	ubus_context *other = ubus_connect(daemon.socket().c_str());
	ASSERT_NE(other, nullptr);
	uint32_t id = 0;
	EXPECT_EQ(ubus_lookup_id(other, "mine", &id), 0);
	EXPECT_EQ(id, mine.id);
	ASSERT_EQ(ubus_lookup_id(other, "test", &id), 0);
	EXPECT_EQ(ubus_invoke(other, id, "status", json("{\"code\":0}"), nullptr, nullptr, 2000),
	          0);
	ubus_free(other);
	EXPECT_EQ(ubus_invoke(ctx, id, "multi", nullptr, nullptr, nullptr, 2000), 0);
	EXPECT_EQ(ubus_remove_object(ctx, &mine), 0);
}

TEST_F(BusFixture, OwnerKilledWhileCallPendingAnswersCallerWithError)
{
	uint32_t id = test_id();
	Collected pending;
	ASSERT_EQ(ubus_invoke_async(ctx, id, "hang", nullptr, &pending.req), 0);
	pending.arm(ctx);
	ASSERT_EQ(peer.expect("hanging"), "hanging");
	(void)peer.stop(SIGKILL);
	ASSERT_TRUE(run_until([&] { return pending.done; }, 3000));
	EXPECT_EQ(pending.status, UBUS_STATUS_NO_DATA) << "answered for the owner, not timed out";

	// a synchronous caller is answered the same way
	start_peer();
	id = test_id();
	// killed once the call reached it (the caller is blocked meanwhile)
	std::thread killer([this] {
		if (peer.expect("hanging", 10s) == "hanging")
			(void)peer.stop(SIGKILL);
	});
	EXPECT_EQ(ubus_invoke(ctx, id, "hang", nullptr, nullptr, nullptr, 10000),
	          UBUS_STATUS_NO_DATA);
	killer.join();

	EXPECT_TRUE(daemon.alive());
	EXPECT_EQ(ubus_lookup_id(ctx, "test", nullptr), UBUS_STATUS_NOT_FOUND);
	start_peer();
	EXPECT_EQ(ubus_invoke(ctx, test_id(), "multi", nullptr, nullptr, nullptr, 2000), 0);
}

// An object whose name was taken while the daemon was away cannot come back:
// it must not keep its old id, or its owner could neither remove nor re-add it.
TEST_F(BusFixture, ObjectNotRepublishedOnReconnectLosesItsId)
{
	ubus_object mine = mine_object();
	ASSERT_EQ(ubus_add_object(ctx, &mine), 0);
	ctx->connection_lost = count_lost;

	(void)daemon.process().stop(SIGKILL);
	g_lost = 0;
	ASSERT_TRUE(run_until([&] { return g_lost > 0; }));
	ASSERT_TRUE(daemon.start(dir.path()));

	ubus_context *other = ubus_connect(daemon.socket().c_str());
	ASSERT_NE(other, nullptr);
	ubus_object theirs = mine_object();
	ASSERT_EQ(ubus_add_object(other, &theirs), 0);

	EXPECT_NE(ubus_reconnect(ctx, daemon.socket().c_str()), 0);
	ubus_add_uloop(ctx);
	EXPECT_EQ(mine.id, 0u);

	// once the name is free again it can be added as new
	ASSERT_EQ(ubus_remove_object(other, &theirs), 0);
	ubus_free(other);
	EXPECT_EQ(ubus_add_object(ctx, &mine), 0);
	EXPECT_NE(mine.id, 0u);
	EXPECT_EQ(ubus_remove_object(ctx, &mine), 0);
}

// A reload request finds nothing to reload here and must not end the bus.
TEST_F(BusFixture, HangupLeavesTheDaemonServing)
{
	uint32_t id = test_id();
	ASSERT_EQ(kill(daemon.process().pid(), SIGHUP), 0);
	// handled once it is no longer pending (SIGHUP is bit 0 of the masks)
	auto pending = [&] {
		std::ifstream st("/proc/" + std::to_string(daemon.process().pid()) + "/status");
		for (std::string l; std::getline(st, l);)
			if ((l.rfind("SigPnd:", 0) == 0 || l.rfind("ShdPnd:", 0) == 0) &&
			    std::stoull(l.substr(7), nullptr, 16) & 1)
				return true;
		return false;
	};
	ASSERT_TRUE(run_until([&] { return !pending(); }));
	EXPECT_EQ(ubus_invoke(ctx, id, "multi", nullptr, nullptr, nullptr, 2000), 0);
	EXPECT_TRUE(can_connect(daemon.socket()));
}

namespace
{

int g_connected;
ubus_object g_auto_obj;

void auto_connected(ubus_context *ctx) noexcept
{
	g_connected++;
	EXPECT_EQ(ubus_add_object(ctx, &g_auto_obj), 0);
}

} // namespace

// The connect callback of an automatic connection runs for the first
// connection only: retries before it and reconnects after a loss (which bring
// the objects back by themselves) do not call it again. Retry timers on the
// test clock.
TEST_F(BusFixture, AutoConnectCallsBackForTheFirstConnectionOnly)
{
	g_auto_obj = mine_object();
	g_connected = 0;
	const std::string path = daemon.socket();
	ubus_auto_conn conn = {};
	conn.path = path.c_str();
	conn.cb = auto_connected;
	ASSERT_TRUE(daemon.stop().clean());
	lv_test_clock_start();
	ubus_auto_connect(&conn);
	lv_test_clock_advance(2500);
	EXPECT_EQ(g_connected, 0);

	ASSERT_TRUE(daemon.start(dir.path()));
	lv_test_clock_advance(1000);
	ASSERT_EQ(g_connected, 1);
	const uint32_t first = g_auto_obj.id;
	ASSERT_NE(first, 0u);

	(void)daemon.process().stop(SIGKILL);
	ASSERT_TRUE(daemon.start(dir.path()));
	// the loss is seen on the socket, the reconnect follows a second later
	for (int i = 0; i < 50 && g_auto_obj.id == first; i++)
		lv_test_clock_advance(100);
	EXPECT_NE(g_auto_obj.id, first);
	EXPECT_EQ(g_connected, 1);
	ubus_context *other = ubus_connect(path.c_str());
	ASSERT_NE(other, nullptr);
	uint32_t id = 0;
	EXPECT_EQ(ubus_lookup_id(other, "mine", &id), 0);
	EXPECT_EQ(id, g_auto_obj.id);
	ubus_free(other);
	ubus_auto_shutdown(&conn);
	lv_test_clock_stop();
}
