# The readers' sources are compiled in so that libFuzzer instruments them.
lv_fuzz_target(sysinfo_json SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sysinfo_json.cpp
	${PROJECT_SOURCE_DIR}/sysinfo/work_mode.cpp ${PROJECT_SOURCE_DIR}/sysinfo/find_attr.cpp
	${PROJECT_SOURCE_DIR}/core/log.cpp LIBS lv::blobmsg_json)
