# The library's sources are compiled into the target so that the fuzzer's
# coverage instrumentation reaches the parser, not only this harness.
if(TARGET uci_lib)
	file(GLOB _uci_srcs ${PROJECT_SOURCE_DIR}/platform/uci/*.c)
	list(FILTER _uci_srcs EXCLUDE REGEX "/cli\\.c$")
	lv_fuzz_target(uci_parse SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/uci_parse.c ${_uci_srcs}
		LIBS uci_lib)
endif()
