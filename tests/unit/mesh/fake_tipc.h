#pragma once

/* A recording stand-in for the TIPC library, linked into the messenger's
 * algorithm tests in place of our layer: the test decides what the detectors
 * see and which nodes support TIPC, and reads back every call in order. */

#include <cstdint>
#include <string>
#include <vector>

#include <tipc.h>

namespace fake_tipc
{

/* "init 6777", "start 6777", "stop 6778", "add Internet_online",
 * "delete Internet_offline", "check_all", "check_fap" */
extern std::vector<std::string> calls;
extern bool all_re_tipc; /* answer of check_all_re_enable_tipc */
extern bool fap_tipc;    /* answer of check_fap_enable_tipc */
extern int init_result;  /* of init_tipc_service_detector for type fail_type */
extern uint32_t fail_type;

/* The library reports a new state to the running detector of this type;
 * false when none runs. */
bool report(uint32_t type, int state);
void reset();

} // namespace fake_tipc
