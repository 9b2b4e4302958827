#pragma once

/* A main access point's WAN in a sandbox, for the Internet detector's tests
 * and benchmarks: br-wan with the WAN veth, the ISP (gateway and resolver at
 * WAN_GW_IP) in a namespace of its own, the default route and a permanent ARP
 * entry for the gateway. */

#include <string>

#include "sandbox.h"

namespace lv
{

inline constexpr const char *WAN_GW_IP = "198.51.100.1";
inline constexpr const char *WAN_IP = "198.51.100.2/24";
inline constexpr const char *WAN_GW_MAC = "02:00:5e:00:00:01";

inline Status wan(Sandbox &sb)
{
	for (const Status &st :
	     {sb.add_peer("isp"), sb.veth("wan0", "isp0", "isp"), sb.bridge("br-wan"),
	      sb.attach("wan0", "br-wan"), sb.link_up("wan0"),
	      sb.set_mac("isp0", WAN_GW_MAC, "isp"),
	      sb.address("isp0", std::string(WAN_GW_IP) + "/24", "isp"),
	      sb.address("br-wan", WAN_IP), sb.route("default", WAN_GW_IP, "br-wan"),
	      sb.arp("br-wan", WAN_GW_IP, WAN_GW_MAC)})
		if (!st)
			return st;
	return {};
}

/* The status files of a bound main AP in Router mode whose resolver file
 * names the ISP's resolver; uci says the WAN is plain DHCP. */
inline Status main_ap_files(Sandbox &sb)
{
	for (const Status &st :
	     {sb.write_file(sb.tmp_path("resolv.conf.auto"),
	                    std::string("nameserver ") + WAN_GW_IP + "\n"),
	      sb.write_file(sb.tmp_path("work_mode"), R"({"work_mode":"FAP","net_type":"FAP"})"),
	      sb.write_file(sb.tmp_path("sys_mode"), "Router\n"),
	      sb.write_file(sb.tmp_path("group-info"), R"({"role":"AP"})"),
	      sb.write_file(sb.config_path("network"),
	                    "config interface 'wan'\n\toption wan_type 'dhcp'\n")})
		if (!st)
			return st;
	return {};
}

} // namespace lv
