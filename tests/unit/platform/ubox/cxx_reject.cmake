# cmake -DCXX=<compiler> -DSRC=<cxx_reject.cpp> -DINC=<platform include dir> -P cxx_reject.cmake
# Each case: "<CASE>:<std>:<expected result>".
set(cases
	0:gnu++20:ok
	1:gnu++20:error
	2:gnu++20:error
	3:c++20:error
	3:gnu++20:ok
	4:c++20:error
	4:gnu++20:ok
	5:gnu++20:error
	6:gnu++20:error)
set(failed "")
foreach(c ${cases})
	string(REPLACE ":" ";" f ${c})
	list(GET f 0 n)
	list(GET f 1 std)
	list(GET f 2 want)
	execute_process(COMMAND ${CXX} -std=${std} -fsyntax-only -Wall -Werror -isystem ${INC}
		-DCASE=${n} ${SRC} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
	if(rc EQUAL 0)
		set(got ok)
	else()
		set(got error)
	endif()
	if(NOT got STREQUAL want)
		list(APPEND failed "case ${n} (-std=${std}): expected ${want}, got ${got}\n${err}")
	endif()
endforeach()
if(failed)
	message(FATAL_ERROR ${failed})
endif()
