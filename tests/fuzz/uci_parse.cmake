if(TARGET uci_lib)
	lv_fuzz_target(uci_parse SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/uci_parse.c LIBS uci_lib)
endif()
