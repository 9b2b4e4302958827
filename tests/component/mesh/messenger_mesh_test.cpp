/* The messengers between two real nodes: a main AP and a satellite, each a
 * namespace with its own bus daemon and our TIPC layer, on one mesh bridge. */

#include <gtest/gtest.h>

#include "component/mesh/mesh_nodes.h"

namespace
{

using namespace std::chrono_literals;

constexpr size_t k_fap = 0;
constexpr size_t k_re = 1;

class MessengerMesh : public testing::Test
{
      protected:
	void SetUp() override
	{
		if (m.sb.unavailable())
			GTEST_SKIP() << "sandbox unavailable: " << m.sb.error();
		ASSERT_TRUE(m.usable()) << m.sb.error();
	}
	void two_nodes(bool satellite_tipc)
	{
		ASSERT_TRUE(m.add("FAP", true)) << m.sb.last_error();
		ASSERT_TRUE(m.add("RE", satellite_tipc)) << m.sb.last_error();
		ASSERT_TRUE(m.write_devlist()) << m.sb.last_error();
	}
	std::string why() const
	{
		return "FAP events:\n" + m.events(k_fap) + "RE events:\n" + m.events(k_re);
	}

	mesh_nodes::mesh m;
};

/* With TIPC on both nodes and no sync daemon anywhere, only the published
 * services can carry the state. */
TEST_F(MessengerMesh, MainApStateReachesTheSatelliteThroughTipc)
{
	two_nodes(true);
	ASSERT_TRUE(m.start(k_fap, LV_MSGR_NODE));
	ASSERT_TRUE(m.start(k_re, LV_MSGR_NODE));
	ASSERT_TRUE(m.cmd(k_fap, "start FAP"));
	ASSERT_TRUE(m.cmd(k_re, "start RE"));
	for (int flip = 1; flip <= 3; flip++) {
		SCOPED_TRACE(flip);
		ASSERT_TRUE(m.cmd(k_fap, "notify up"));
		EXPECT_TRUE(m.wait_event(k_re, "set_inet up", static_cast<size_t>(flip))) << why();
		ASSERT_TRUE(m.cmd(k_fap, "notify down"));
		EXPECT_TRUE(m.wait_event(k_re, "set_inet down", static_cast<size_t>(flip)))
		        << why();
	}
	/* a satellite that asks is answered from what it sees now */
	ASSERT_TRUE(m.cmd(k_re, "request"));
	EXPECT_TRUE(m.wait_event(k_re, "set_inet down", 4)) << why();

	/* the main AP stops: its service is withdrawn and nothing stays present */
	ASSERT_TRUE(m.cmd(k_fap, "notify up"));
	ASSERT_TRUE(m.wait_event(k_re, "set_inet up", 4)) << why();
	EXPECT_EQ(m.sb.stop(m.nodes[k_fap].msgr), 0);
	size_t ups = mesh_nodes::mesh::count(m.events(k_re), "set_inet up");
	ASSERT_TRUE(m.cmd(k_re, "request"));
	/* with neither service present the satellite asks the legacy way, which
	 * finds no sync daemon here: no state is reported */
	EXPECT_TRUE(
	        m.sb.wait_file_contains(m.sb.tmp_path("n2.log"), "Ubus object sync not found", 5s))
	        << why();
	EXPECT_EQ(mesh_nodes::mesh::count(m.events(k_re), "set_inet up"), ups);
}

#ifdef LV_HAVE_SYNCD
/* The satellite runs without our TIPC layer: the main AP sees a satellite that
 * does not support TIPC and sends its state through the sync daemons as well;
 * the satellite asks the main AP the same way. */
TEST_F(MessengerMesh, MainApStateReachesASatelliteWithoutTipcThroughSyncd)
{
	ASSERT_TRUE(m.add("FAP", true)) << m.sb.last_error();
	ASSERT_TRUE(m.add("RE", false)) << m.sb.last_error();
	ASSERT_TRUE(m.start(k_fap, LV_MSGR_NODE, true));
	ASSERT_TRUE(m.start(k_re, LV_MSGR_NODE, true));
	ASSERT_TRUE(m.cmd(k_fap, "start FAP"));
	ASSERT_TRUE(m.cmd(k_re, "start RE"));
	/* both sync daemons list both nodes */
	ASSERT_TRUE(m.listed()) << why();
	for (int flip = 1; flip <= 3; flip++) {
		SCOPED_TRACE(flip);
		ASSERT_TRUE(m.cmd(k_fap, "notify up"));
		EXPECT_TRUE(m.wait_event(k_re, "set_inet up", static_cast<size_t>(flip))) << why();
		EXPECT_TRUE(m.wait_event(k_fap, "notify_done 0", static_cast<size_t>(2 * flip - 1)))
		        << why();
		ASSERT_TRUE(m.cmd(k_fap, "notify down"));
		EXPECT_TRUE(m.wait_event(k_re, "set_inet down", static_cast<size_t>(flip)))
		        << why();
	}
	/* a request goes to the main AP, which answers from get_inet */
	ASSERT_TRUE(m.cmd(k_fap, "online 1"));
	ASSERT_TRUE(m.cmd(k_re, "request"));
	EXPECT_TRUE(m.wait_event(k_re, "request_done 0")) << why();
	EXPECT_TRUE(m.wait_event(k_re, "set_inet up", 4)) << why();
	/* a targeted notification reaches that satellite only */
	ASSERT_TRUE(m.cmd(k_fap, "notify down " + m.nodes[k_re].id));
	EXPECT_TRUE(m.wait_event(k_re, "set_inet down", 4)) << why();
}
#endif

} // namespace
