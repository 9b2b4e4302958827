# The readers' sources are compiled in so that libFuzzer instruments them.
lv_fuzz_target(sysinfo_proc_net SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sysinfo_proc_net.cpp
	${PROJECT_SOURCE_DIR}/sysinfo/proc_net.cpp ${PROJECT_SOURCE_DIR}/core/log.cpp
	LIBS lv::ubox)
