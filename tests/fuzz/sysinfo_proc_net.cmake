lv_fuzz_target(sysinfo_proc_net SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sysinfo_proc_net.cpp
	LIBS lv_daemon)
