#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/syncd/mesh_nodes.h"

namespace
{

using syncd::mesh_nodes;
using syncd::node;
namespace fs = std::filesystem;

TEST(SyncdRoles, TargetTypeReachesRolesByTheirFirstLetter)
{
	struct {
		const char *type, *role;
		bool reached;
	} cases[] = {
	        {"RE", "RE", true},  {"RE", "FAP", false}, {"RE", "re", false},
	        {"AP", "FAP", true}, {"AP", "AP", true},   {"AP", "HAP", true},
	        {"AP", "RE", false}, {"FAP", "FAP", true}, {"FAP", "AP", false},
	        {"X", "X", false},   {"", "", false},      {"Unknown", "Unknown", false},
	};
	for (auto &c : cases)
		EXPECT_EQ(syncd::role_matches(c.type, c.role), c.reached)
		        << c.type << " " << c.role;
}

node make(const std::string &id, const std::string &role, int64_t expires)
{
	return node{
	        .id = id, .role = role, .mac = "", .model = "", .addr = 0, .expires_ms = expires};
}

TEST(SyncdNodes, SelectNamesTheTargetsAndLeavesOutTheSenderUnlessAsked)
{
	mesh_nodes nodes("/nonexistent/list");
	for (auto &n : {make("self", "RE", 0), make("a", "RE", 100), make("b", "FAP", 100),
	                make("c", "AP", 100)})
		nodes.update(n);
	auto ids = [](const std::vector<const node *> &v) {
		std::string s;
		for (auto *n : v)
			s += n->id + " ";
		return s;
	};
	EXPECT_EQ(ids(nodes.select("", "RE", "self", false)), "a ");
	EXPECT_EQ(ids(nodes.select("", "RE", "self", true)), "a self ");
	EXPECT_EQ(ids(nodes.select("", "AP", "self", false)), "b c ");
	EXPECT_EQ(ids(nodes.select("b", "RE", "self", false)), "b "); // the id wins
	EXPECT_EQ(ids(nodes.select("self", "", "self", false)), "");
	EXPECT_EQ(ids(nodes.select("self", "", "self", true)), "self ");
	EXPECT_EQ(ids(nodes.select("zz", "", "self", true)), "");
}

TEST(SyncdNodes, NodesLapseAfterTheirHoldTimeButThisNodeStays)
{
	mesh_nodes nodes("/nonexistent/list");
	EXPECT_TRUE(nodes.update(make("self", "FAP", 0)));
	EXPECT_TRUE(nodes.update(make("a", "RE", 100)));
	EXPECT_TRUE(nodes.update(make("b", "RE", 200)));
	EXPECT_FALSE(nodes.update(make("b", "RE", 250))); // a refresh changes no content
	node moved = make("b", "RE", 250);
	moved.addr = 7;
	EXPECT_TRUE(nodes.update(moved));
	EXPECT_EQ(nodes.next_expiry(), 100);
	EXPECT_FALSE(nodes.expire(99));
	EXPECT_TRUE(nodes.expire(100));
	EXPECT_EQ(nodes.find("a"), nullptr);
	EXPECT_EQ(nodes.next_expiry(), 250);
	EXPECT_TRUE(nodes.expire(1000));
	EXPECT_EQ(nodes.next_expiry(), -1);
	EXPECT_NE(nodes.find("self"), nullptr);
}

TEST(SyncdNodes, WritesTheDeviceListInItsDirectory)
{
	char tmpl[] = "/tmp/syncd_nodes_XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	fs::path dir = tmpl;
	mesh_nodes nodes((dir / "sync-server/mesh_dev_list").string());
	node n = make(std::string(40, 'f'), "FAP", 0);
	n.mac = "02:00:00:00:00:01";
	n.model = "M\"1";
	n.addr = htonl(0xc0000201);
	nodes.update(n);
	ASSERT_TRUE(nodes.write());
	std::ifstream in(dir / "sync-server/mesh_dev_list");
	std::stringstream ss;
	ss << in.rdbuf();
	EXPECT_EQ(ss.str(),
	          "{\"" + n.id +
	                  "\":{\"mac\":\"02:00:00:00:00:01\",\"ip\":\"192.0.2.1\",\"role\":"
	                  "\"FAP\",\"device_model\":\"M\\\"1\"}}\n");
	EXPECT_FALSE(fs::exists(dir / "sync-server/mesh_dev_list.tmp"));
	fs::remove_all(dir);
}

} // namespace
