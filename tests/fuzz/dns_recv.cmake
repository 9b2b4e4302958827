# The codec depends on nothing else: compiled in, so libFuzzer instruments it.
lv_fuzz_target(dns_recv SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dns_recv.cpp
	${PROJECT_SOURCE_DIR}/probe/dns_codec.cpp)
