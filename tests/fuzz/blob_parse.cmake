lv_fuzz_target(blob_parse SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/blob_parse.c LIBS lv::blobmsg_json)
