# WebAssembly build with Debian's emscripten and the static FFTW3 that
# tools/build_fftw.sh web builds into ALIGNEX_WEB_FFTW (default: fftw in the build folder).
# web/CMakeLists.txt adds the programs: alignex5.js for node (the byte comparison) and the
# page's module.
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)

if(NOT ALIGNEX_WEB_FFTW)
  set(ALIGNEX_WEB_FFTW ${CMAKE_BINARY_DIR}/fftw)
endif()
set(ALIGNEX_WEB_FFTW ${ALIGNEX_WEB_FFTW} CACHE PATH "Prefix of the WebAssembly FFTW3")
# try_compile reads this file again in its own folder: it must get the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ALIGNEX_WEB_FFTW)
list(APPEND CMAKE_FIND_ROOT_PATH ${ALIGNEX_WEB_FFTW})

# pkg-config must see FFTW3's WebAssembly fftw3.pc alone; its paths are absolute already.
set(ENV{PKG_CONFIG_LIBDIR} ${ALIGNEX_WEB_FFTW}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# What every browser of the last years runs, and node too: 128-bit SIMD (the four-lane
# search through emscripten's SSE header; the pair decoder's two-lane filter), float to
# integer conversion without traps (the writer), and bulk memory copies and fills. Each
# keeps IEEE arithmetic with the rounding of the scalar operation, so the bytes stay the
# same. Not SSE2: this emscripten's form of its double-to-integer conversion is a slow loop.
set(CMAKE_CXX_FLAGS_INIT "-msimd128 -msse -mnontrapping-fptoint -mbulk-memory")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-mnontrapping-fptoint -mbulk-memory")
