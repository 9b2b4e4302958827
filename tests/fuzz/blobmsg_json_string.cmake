# The blob layers are compiled in so that libFuzzer instruments them.
lv_fuzz_target(blobmsg_json_string SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/blobmsg_json_string.c
	${PROJECT_SOURCE_DIR}/platform/ubox/blob.c ${PROJECT_SOURCE_DIR}/platform/ubox/blobmsg.c
	${PROJECT_SOURCE_DIR}/platform/ubox/blobmsg_json.c LIBS lv::blobmsg_json)
