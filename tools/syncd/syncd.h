/* The sync daemon stand-in: what its pieces share. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <libubus.h>

#include "lan.h"
#include "mesh_nodes.h"
#include "sync_wire.h"

namespace syncd
{

/* Carrying one message to a node: sent again every k_resend_ms until that
 * node answers, given up after k_deliver_ms. The receiving node gives its
 * "lv.inet" k_invoke_ms to answer, so its answer arrives within ours. */
constexpr int k_resend_ms = 400;
constexpr int k_deliver_ms = 2500;
constexpr int k_invoke_ms = 1500;
constexpr int k_hello_ms = 1000;
constexpr int k_node_hold_ms = 3500;

struct config {
	const char *sock = nullptr; /* bus socket; null: the default */
	std::string ifname = "br-lan";
	uint16_t port = 6781;
	std::string id;   /* empty: what "fwident DEV_ID" prints */
	std::string role; /* empty: "work_mode" of work_mode_file, re-read every hello */
	std::string model = "LV-SIM";
	std::string devlist = "/tmp/sync-server/mesh_dev_list";
	std::string work_mode_file = "/tmp/work_mode";
};

/* An attribute copied out of a message that is about to go away. */
class blob_copy
{
      public:
	blob_copy() = default;
	explicit blob_copy(const blob_attr *a);
	const blob_attr *get() const
	{
		return words_.empty() ? nullptr
		                      : reinterpret_cast<const blob_attr *>(words_.data());
	}

      private:
	std::vector<uint32_t> words_;
};

int64_t now_ms();

/* node_daemon.cpp: connects to the bus (again after a loss) and works from
 * the event loop until daemon_stop; the arguments must outlive that. */
void daemon_start(const config &cfg, lan &net, mesh_nodes &nodes, ubus_auto_conn &conn);
void daemon_stop();

/* sync_object.cpp: the bus object "sync" and the messages in flight. */
void object_setup(const config &cfg, lan &net, mesh_nodes &nodes, ubus_context *ctx);
void object_stop();                              /* drops what is in flight, without answers */
void object_connected();                         /* adds "sync" once the bus is first connected */
void take_msg(const datagram &d, uint32_t from); /* a message for this node's "lv.inet" */
void take_reply(const datagram &d);              /* a node answered a message of ours */

} // namespace syncd
