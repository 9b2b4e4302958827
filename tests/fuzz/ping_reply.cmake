lv_fuzz_target(ping_reply SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ping_reply.cpp LIBS lv_daemon)
