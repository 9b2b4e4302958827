# Toolchain file for a build with one of Debian's cross compilers
# (crossbuild-essential-ARCH): the target's C library and C++ runtime come from
# /usr/TRIPLE, its other libraries from Debian's packages of that architecture
# unpacked into LV_CROSS_SYSROOT. scripts/cross sets both up and passes
# LV_CROSS_TRIPLE, LV_CROSS_SYSROOT and LV_CROSS_QEMU. The tests run under
# qemu-user: through the emulator when CMake or CTest starts a test binary,
# through binfmt when a test starts another of ours.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LV_CROSS_TRIPLE LV_CROSS_SYSROOT LV_CROSS_QEMU)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${LV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${LV_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${LV_CROSS_TRIPLE})
if(LV_CROSS_TRIPLE MATCHES "^arm")
	# notes on an ABI change of gcc 7.1 that concerns no code of ours
	set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
endif()
set(CMAKE_FIND_ROOT_PATH ${LV_CROSS_SYSROOT} /usr/${LV_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${LV_CROSS_QEMU}-static -L /usr/${LV_CROSS_TRIPLE})

set(ENV{PKG_CONFIG_LIBDIR}
	${LV_CROSS_SYSROOT}/usr/lib/${LV_CROSS_TRIPLE}/pkgconfig:${LV_CROSS_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${LV_CROSS_SYSROOT})
