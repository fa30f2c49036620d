# Cross build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu and the arm64
# libraries of a multiarch install (libfftw3-dev:arm64). The result runs under
# qemu-aarch64 -L /usr/aarch64-linux-gnu; tools/compare_cross.sh checks that it gives the
# same bytes as the native build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ALIGNEX_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${ALIGNEX_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ALIGNEX_CROSS_TRIPLE}-g++)

# The target's libraries come through pkg-config (multiarch puts them in
# /usr/lib/aarch64-linux-gnu, which CMake also searches from the compiler's library
# architecture); the cross compiler finds its own headers and libc.

# pkg-config must see the arm64 fftw3.pc, never the host's. The .pc files of a multiarch
# install name plain /usr paths, so no sysroot prefix is added to them. Debian's arm64
# libzip has no static archive: tools/build_libzip.sh aarch64 builds one into
# ALIGNEX_AARCH64_LIBZIP, whose libzip.pc comes first.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ALIGNEX_AARCH64_LIBZIP)
set(ALIGNEX_CROSS_PKG_CONFIG /usr/lib/${ALIGNEX_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
if(ALIGNEX_AARCH64_LIBZIP)
  set(ALIGNEX_CROSS_PKG_CONFIG ${ALIGNEX_AARCH64_LIBZIP}/lib/pkgconfig:${ALIGNEX_CROSS_PKG_CONFIG})
endif()
set(ENV{PKG_CONFIG_LIBDIR} ${ALIGNEX_CROSS_PKG_CONFIG})
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Run built programs (try_run, tests) through qemu with the cross libc.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/${ALIGNEX_CROSS_TRIPLE})
