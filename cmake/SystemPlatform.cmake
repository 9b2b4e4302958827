# -DLINKVANE_SYSTEM_LIBS=ON: use the router platform's own libraries (SDK
# sysroot or an installed copy) instead of platform/. Same target names as ours.

find_path(LV_UBOX_INCLUDE libubox/uloop.h)
find_path(LV_UBUS_INCLUDE libubus.h)
find_path(LV_UCI_INCLUDE uci.h)
find_library(LV_UBOX_LIB ubox)
find_library(LV_BLOBMSG_JSON_LIB blobmsg_json)
find_library(LV_UBUS_LIB ubus)
find_library(LV_UCI_LIB uci)
find_library(LV_JSONC_LIB NAMES json-c json)

set(_missing "")
foreach(v LV_UBOX_INCLUDE LV_UBUS_INCLUDE LV_UCI_INCLUDE LV_UBOX_LIB LV_BLOBMSG_JSON_LIB
		LV_UBUS_LIB LV_UCI_LIB LV_JSONC_LIB)
	if(NOT ${v})
		list(APPEND _missing ${v})
	endif()
endforeach()
if(_missing)
	message(FATAL_ERROR
		"LINKVANE_SYSTEM_LIBS=ON but the platform libraries were not found (${_missing}).\n"
		"Install libubox, libubus, libuci and libblobmsg_json (with json-c) in the sysroot, "
		"or point CMAKE_PREFIX_PATH / CMAKE_FIND_ROOT_PATH at it, or build with -DLINKVANE_SYSTEM_LIBS=OFF.")
endif()

function(_lv_imported name lib inc)
	add_library(${name} UNKNOWN IMPORTED GLOBAL)
	set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${lib}
		INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${inc} INTERFACE_INCLUDE_DIRECTORIES ${inc})
endfunction()
_lv_imported(lv::ubox ${LV_UBOX_LIB} ${LV_UBOX_INCLUDE})
_lv_imported(lv::blobmsg_json ${LV_BLOBMSG_JSON_LIB} ${LV_UBOX_INCLUDE})
set_property(TARGET lv::blobmsg_json APPEND PROPERTY INTERFACE_LINK_LIBRARIES lv::ubox ${LV_JSONC_LIB})
_lv_imported(lv::ubus ${LV_UBUS_LIB} ${LV_UBUS_INCLUDE})
set_property(TARGET lv::ubus APPEND PROPERTY INTERFACE_LINK_LIBRARIES lv::ubox)
_lv_imported(lv::uci ${LV_UCI_LIB} ${LV_UCI_INCLUDE})

# The platform's bus daemon and client, for the tests: beside the libraries
# (../sbin, ../bin) or on PATH. Without them the tests that need a bus are not built.
get_filename_component(_lv_libdir ${LV_UBUS_LIB} DIRECTORY)
find_program(LINKVANE_UBUSD ubusd HINTS ${_lv_libdir}/../sbin ${_lv_libdir}/../bin
	DOC "the platform's bus daemon, run by the component tests")
find_program(LINKVANE_UBUS ubus HINTS ${_lv_libdir}/../bin ${_lv_libdir}/../sbin
	DOC "the platform's bus client, run by the component tests")
foreach(_tool ubusd ubus)
	string(TOUPPER ${_tool} _var)
	if(LINKVANE_${_var})
		add_executable(${_tool} IMPORTED GLOBAL)
		set_target_properties(${_tool} PROPERTIES IMPORTED_LOCATION ${LINKVANE_${_var}})
		message(STATUS "bus tool for the tests: ${LINKVANE_${_var}}")
	else()
		message(STATUS "no ${_tool} found (LINKVANE_${_var}): tests that need a bus are not built")
	endif()
endforeach()

# The closed LED and TIPC libraries of the platform.
find_library(LV_LED_LIB led)
find_library(LV_TIPC_LIB tipc)
if(LV_LED_LIB)
	_lv_imported(lv::led ${LV_LED_LIB} ${LV_UBUS_INCLUDE})
else()
	message(STATUS "libled not found: using our LED layer")
	add_subdirectory(${PROJECT_SOURCE_DIR}/platform/led ${PROJECT_BINARY_DIR}/platform/led)
endif()
if(LV_TIPC_LIB)
	_lv_imported(lv::tipc ${LV_TIPC_LIB} ${LV_UBUS_INCLUDE})
else()
	message(STATUS "libtipc not found: using our TIPC layer")
	add_subdirectory(${PROJECT_SOURCE_DIR}/platform/tipc ${PROJECT_BINARY_DIR}/platform/tipc)
endif()
