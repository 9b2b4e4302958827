if(TARGET ubusd_core)
	lv_fuzz_target(ubusd_acl SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ubusd_acl.c LIBS ubusd_core lv::ubox)
endif()
