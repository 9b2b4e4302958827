lv_fuzz_target(tipc_wire SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tipc_wire.c
	${PROJECT_SOURCE_DIR}/platform/tipc/tipc_wire.c)
