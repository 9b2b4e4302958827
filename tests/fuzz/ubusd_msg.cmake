if(TARGET ubusd_core)
	lv_fuzz_target(ubusd_msg SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ubusd_msg.c LIBS ubusd_core lv::ubox)
endif()
