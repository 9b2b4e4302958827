lv_fuzz_target(dns_recv SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dns_recv.cpp LIBS lv_daemon)
