lv_fuzz_target(sysinfo_json SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sysinfo_json.cpp LIBS lv_daemon)
