#include "unit/mesh/fake_tipc.h"

#include <map>

namespace fake_tipc
{

std::vector<std::string> calls;
bool all_re_tipc = true;
bool fap_tipc = true;
int init_result = 0;
uint32_t fail_type = 0;

namespace
{
std::map<uint32_t, struct tipc_service_detector *> running;
}

bool report(uint32_t type, int state)
{
	auto it = running.find(type);
	if (it == running.end())
		return false;
	it->second->state = state;
	it->second->priv.p.cb(it->second, state);
	return true;
}

void reset()
{
	calls.clear();
	running.clear();
	all_re_tipc = true;
	fap_tipc = true;
	init_result = 0;
	fail_type = 0;
}

} // namespace fake_tipc

using namespace fake_tipc;

extern "C" int init_tipc_service_detector(struct tipc_service_detector *detector,
                                          tipc_service_detector_cb cb, uint32_t type)
{
	calls.push_back("init " + std::to_string(type));
	if (type == fail_type && init_result != 0)
		return init_result;
	detector->priv.p.cb = cb;
	detector->priv.p.type = type;
	return 0;
}

extern "C" int start_tipc_service_detector(struct tipc_service_detector *detector)
{
	calls.push_back("start " + std::to_string(detector->priv.p.type));
	running[detector->priv.p.type] = detector;
	return 0;
}

extern "C" int stop_tipc_service_detector(struct tipc_service_detector *detector)
{
	calls.push_back("stop " + std::to_string(detector->priv.p.type));
	auto it = running.find(detector->priv.p.type);
	if (it != running.end() && it->second == detector)
		running.erase(it);
	return 0;
}

extern "C" bool is_service_connected(int state)
{
	return state == TIPC_SERVICE_PRESENT;
}

extern "C" int tipc_multi_service_add(struct tipc_multi_service *service)
{
	calls.push_back(std::string("add ") + service->name);
	service->published = 1;
	return 0;
}

extern "C" int tipc_multi_service_delete(struct tipc_multi_service *service)
{
	calls.push_back(std::string("delete ") + service->name);
	service->published = 0;
	return 0;
}

extern "C" bool check_all_re_enable_tipc(void)
{
	calls.push_back("check_all");
	return all_re_tipc;
}

extern "C" bool check_fap_enable_tipc(void)
{
	calls.push_back("check_fap");
	return fap_tipc;
}
