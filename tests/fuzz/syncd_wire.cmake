if(TARGET syncd_parts)
	lv_fuzz_target(syncd_wire SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/syncd_wire.cpp LIBS syncd_parts)
endif()
