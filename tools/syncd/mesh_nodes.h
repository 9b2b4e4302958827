/* The nodes of the mesh that this sync daemon knows: itself and every node
 * whose hello arrived within the hold time. Mirrored in the device list file. */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace syncd
{

struct node {
	std::string id, role, mac, model;
	uint32_t addr = 0;      /* IPv4, network byte order */
	int64_t expires_ms = 0; /* 0: never (this node) */
	bool operator==(const node &o) const
	{
		return id == o.id && role == o.role && mac == o.mac && model == o.model &&
		       addr == o.addr;
	}
};

/* Whether a node of `role` is reached by "target_type" `type`: by the first
 * letter as the daemon reads roles ('F' main AP, 'A'/'H' AP, 'R' satellite);
 * "AP" reaches any access point, the main AP included. */
bool role_matches(const std::string &type, const std::string &role);

class mesh_nodes
{
      public:
	explicit mesh_nodes(std::string devlist_path) : path_(std::move(devlist_path)) {}

	/* Adds or refreshes a node; true when the list's content changed. */
	bool update(const node &n);
	/* Drops the nodes whose hold time ran out; true when any went. */
	bool expire(int64_t now_ms);
	int64_t next_expiry() const; /* -1 when no node lapses */
	const node *find(const std::string &id) const;
	/* The nodes a message goes to: the one named by target_id (when given),
	 * else every node reached by target_type; this node only with include_self. */
	std::vector<const node *> select(const std::string &target_id,
	                                 const std::string &target_type, const std::string &self,
	                                 bool include_self) const;
	/* Writes the device list: a temporary file in the same directory renamed
	 * over it, never through a link planted there. False on failure. */
	bool write() const;

      private:
	std::map<std::string, node> nodes_;
	std::string path_;
};

} // namespace syncd
