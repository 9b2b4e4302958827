lv_fuzz_target(sync_message SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sync_message.cpp LIBS lv_daemon)
