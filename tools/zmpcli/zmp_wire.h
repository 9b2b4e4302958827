#pragma once

/* What the zmpcli stand-in and its responder say to each other: one JSON
 * request line over TCP, answered by JSON lines until the responder closes.
 *
 *   request: {"op":"0xc442","user":"...","shadow":"...","data":{...}}
 *   answer:  {"result":{"conn":0}}   or   {"error":"..."}
 */

#include <cstdlib>

namespace zmp_wire
{

inline constexpr int k_default_port = 7350;
inline constexpr int k_line_max = 65536;

/* LV_ZMP_PORT, or the default */
inline int port()
{
	const char *p = getenv("LV_ZMP_PORT");
	int v = p ? atoi(p) : 0;
	return v > 0 && v < 65536 ? v : k_default_port;
}

} // namespace zmp_wire
