# Cross build for 64-bit Windows with Debian's MinGW-w64 compiler (the win32 threads
# variant: alignex5-batch starts its threads with Windows' own calls, so no winpthread DLL),
# the static FFTW3 that tools/build_fftw.sh windows builds into ALIGNEX_WINDOWS_FFTW
# (default: fftw in the build folder) and, for alignex5-batch, the static nettle that
# tools/build_nettle.sh windows builds into ALIGNEX_WINDOWS_NETTLE (default: nettle there),
# with the static zlib, libzip and libunistring of tools/build_zlib.sh, tools/build_libzip.sh
# and tools/build_libunistring.sh in ALIGNEX_WINDOWS_ZLIB, ALIGNEX_WINDOWS_LIBZIP and
# ALIGNEX_WINDOWS_LIBUNISTRING (default: zlib, libzip and libunistring there), and, for
# alignex5-results, the static NLopt of tools/build_nlopt.sh in ALIGNEX_WINDOWS_NLOPT
# (default: nlopt there).
# Everything is linked statically, so each .exe needs no DLL beside it; they run under
# wine64, and tools/windows_check.sh compares them with the native build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ALIGNEX_CROSS_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ALIGNEX_CROSS_TRIPLE}-gcc-win32)
set(CMAKE_CXX_COMPILER ${ALIGNEX_CROSS_TRIPLE}-g++-win32)
set(CMAKE_RC_COMPILER ${ALIGNEX_CROSS_TRIPLE}-windres)

# Libraries and headers come from the MinGW-w64 tree and the libraries' prefixes, never the
# host's.
if(NOT ALIGNEX_WINDOWS_FFTW)
  set(ALIGNEX_WINDOWS_FFTW ${CMAKE_BINARY_DIR}/fftw)
endif()
set(ALIGNEX_WINDOWS_FFTW ${ALIGNEX_WINDOWS_FFTW} CACHE PATH "Prefix of the static Windows FFTW3")
if(NOT ALIGNEX_WINDOWS_NETTLE)
  set(ALIGNEX_WINDOWS_NETTLE ${CMAKE_BINARY_DIR}/nettle)
endif()
set(ALIGNEX_WINDOWS_NETTLE ${ALIGNEX_WINDOWS_NETTLE} CACHE PATH "Prefix of the static Windows nettle")
foreach(lib zlib libzip libunistring nlopt)
  string(TOUPPER ${lib} upper)
  if(NOT ALIGNEX_WINDOWS_${upper})
    set(ALIGNEX_WINDOWS_${upper} ${CMAKE_BINARY_DIR}/${lib})
  endif()
  set(ALIGNEX_WINDOWS_${upper} ${ALIGNEX_WINDOWS_${upper}} CACHE PATH "Prefix of the static Windows ${lib}")
endforeach()
# try_compile reads this file again in its own folder, in the same process and environment:
# it must get the same prefixes, or it would point pkg-config elsewhere for the main project.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ALIGNEX_WINDOWS_FFTW ALIGNEX_WINDOWS_NETTLE ALIGNEX_WINDOWS_ZLIB
  ALIGNEX_WINDOWS_LIBZIP ALIGNEX_WINDOWS_LIBUNISTRING ALIGNEX_WINDOWS_NLOPT)
# libunistring has no .pc file: CMakeLists.txt finds its header and library beneath these.
set(CMAKE_FIND_ROOT_PATH /usr/${ALIGNEX_CROSS_TRIPLE} ${ALIGNEX_WINDOWS_FFTW} ${ALIGNEX_WINDOWS_NETTLE}
  ${ALIGNEX_WINDOWS_ZLIB} ${ALIGNEX_WINDOWS_LIBZIP} ${ALIGNEX_WINDOWS_LIBUNISTRING} ${ALIGNEX_WINDOWS_NLOPT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the Windows fftw3.pc, nettle.pc, zlib.pc, libzip.pc and nlopt.pc
# alone; their paths are absolute already.
set(ENV{PKG_CONFIG_LIBDIR} ${ALIGNEX_WINDOWS_FFTW}/lib/pkgconfig:${ALIGNEX_WINDOWS_NETTLE}/lib/pkgconfig:${ALIGNEX_WINDOWS_ZLIB}/lib/pkgconfig:${ALIGNEX_WINDOWS_LIBZIP}/lib/pkgconfig:${ALIGNEX_WINDOWS_NLOPT}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Each .exe runs alone: the C++ and GCC runtimes linked in, no libstdc++/libgcc DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Built programs (try_run) run under wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
