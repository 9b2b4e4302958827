# Shared compiler settings and helpers. Everything is set per target.

set(LV_COMMON_WARNINGS -Wall -Wextra -Wshadow -Wformat=2 -Werror=format-security
	-Wimplicit-fallthrough -Werror=vla -Wmissing-declarations)
set(LV_CXX_WARNINGS -Wconversion -Wnon-virtual-dtor -Wold-style-cast)
set(LV_C_WARNINGS -Wconversion -Wmissing-prototypes -Wstrict-prototypes)

# 64-bit file offsets and inode numbers on 32-bit targets too, as musl has
# nothing else: with 32-bit ones readdir and stat fail (EOVERFLOW) on a
# filesystem whose inode numbers or directory offsets do not fit.
add_compile_definitions(_FILE_OFFSET_BITS=64)

if(LINKVANE_SANITIZE)
	add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
	add_link_options(-fsanitize=address,undefined)
endif()

# A fuzz build instruments everything (libraries included) for coverage; the fuzz
# targets themselves add -fsanitize=fuzzer at link time.
if(LINKVANE_FUZZ)
	add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
	add_link_options(-fsanitize=address,undefined)
endif()

# Warnings for any target of ours (daemon, platform, tools, tests).
function(lv_warnings target)
	target_compile_options(${target} PRIVATE ${LV_COMMON_WARNINGS}
		$<$<COMPILE_LANGUAGE:CXX>:${LV_CXX_WARNINGS}>
		$<$<COMPILE_LANGUAGE:C>:${LV_C_WARNINGS}>)
	if(LINKVANE_WERROR)
		target_compile_options(${target} PRIVATE -Werror)
	endif()
endfunction()

# The daemon's own code: warnings, no exceptions, no RTTI, no guarded statics (one
# thread), hidden symbols except the exported ones. None of it needs the C++ runtime.
function(lv_daemon_flags target)
	lv_warnings(${target})
	target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti
		$<$<COMPILE_LANGUAGE:CXX>:-fno-threadsafe-statics> -fvisibility=hidden
		-fvisibility-inlines-hidden -Werror=format-nonliteral
		$<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
endfunction()

# Adds every immediate subdirectory of the current source dir that has a
# CMakeLists.txt, except those named in the arguments.
function(lv_add_subdirs)
	file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
	list(SORT children)
	foreach(child ${children})
		if(child IN_LIST ARGN)
			continue()
		endif()
		if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
				AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
			add_subdirectory(${child})
		endif()
	endforeach()
endfunction()

# Adds the daemon sources of the current folder (all *.cpp) to lv_daemon.
function(lv_daemon_sources)
	file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
	# the executable's own: main and the allocation functions
	list(FILTER srcs EXCLUDE REGEX "/(main|new_delete)\\.cpp$")
	if(srcs)
		target_sources(lv_daemon PRIVATE ${srcs})
	endif()
endfunction()

# Test areas: one folder per source folder; the tests of our platform layer are
# skipped when the platform's own libraries are used.
macro(lv_add_test_areas)
	if(LINKVANE_SYSTEM_LIBS)
		lv_add_subdirs(platform)
	else()
		lv_add_subdirs()
	endif()
endmacro()
