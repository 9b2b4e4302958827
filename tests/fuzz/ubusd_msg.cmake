# The daemon's sources are compiled into the target so that libFuzzer sees
# their coverage.
if(TARGET ubusd_core)
	set(_ubusd ${PROJECT_SOURCE_DIR}/platform/ubus)
	lv_fuzz_target(ubusd_msg SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ubusd_msg.c
		${_ubusd}/ubusd_client.c ${_ubusd}/ubusd_obj.c ${_ubusd}/ubus_wire.c LIBS lv::ubox)
endif()
