# Our blob parser: the platform's own trusts its caller to have checked the
# length, so this corpus is not for it (see platform_layer_tests).
if(NOT LINKVANE_SYSTEM_LIBS)
	lv_fuzz_target(blob_parse SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/blob_parse.c LIBS lv::blobmsg_json)
endif()
