# Our JSON layer of the blob buffers (see platform_layer_tests).
if(NOT LINKVANE_SYSTEM_LIBS)
	lv_fuzz_target(blobmsg_json_string SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/blobmsg_json_string.c
		LIBS lv::blobmsg_json)
endif()
