#!/usr/bin/env bash
# Builds a static libzip (what alignex5-batch writes the listener's set's zip with) from
# Debian's own source package, fetched and checked by tools/debian_source.sh as FFTW3's is,
# for a target whose static programs Debian ships no libzip.a for: Windows x86-64 (the
# MinGW-w64 cross compiler, with the zlib of tools/build_zlib.sh) or aarch64 (Debian's
# cross compiler, with the arm64 libz.a of zlib1g-dev:arm64). Minimal: zlib alone, no
# bzip2, lzma or crypto library, no tools, tests or documentation.
#
#   build_libzip.sh windows PREFIX ZLIB_PREFIX
#   build_libzip.sh aarch64 PREFIX
#
# Installs into PREFIX (zip.h, zipconf.h, libzip.a, lib/pkgconfig/libzip.pc) and records
# what a program with this libzip linked in must carry (tools/notices.sh reads it): in
# PREFIX/share/doc/libzip, Debian's copyright file, the licence (LICENSE) and the source
# package's version (debian-source-version). The source and the build stay in PREFIX-src.
# Skipped when PREFIX already holds a build with the same configuration (the stamp file
# names it). JOBS sets the parallel jobs (default: the cores).
set -euo pipefail

usage() {
    echo "usage: build_libzip.sh windows PREFIX ZLIB_PREFIX | aarch64 PREFIX" >&2
    exit 2
}
[ $# -ge 2 ] || usage
target=$1
mkdir -p "$2"
prefix=$(realpath "$2")
src_root="$prefix-src"
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
common_args=(-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF
    -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF "-DCMAKE_INSTALL_PREFIX=$prefix"
    -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY)
case $target in
    windows)
        [ $# -eq 3 ] || usage
        label=Windows
        zlib=$(realpath "$3")
        [ -f "$zlib/lib/libz.a" ] || { echo "build_libzip: no $zlib/lib/libz.a: run tools/build_zlib.sh first" >&2; exit 1; }
        host=x86_64-w64-mingw32
        config_args=(-DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 "-DCMAKE_C_COMPILER=$host-gcc-win32"
            "-DCMAKE_RC_COMPILER=$host-windres" "-DCMAKE_FIND_ROOT_PATH=/usr/$host;$zlib"
            "-DZLIB_INCLUDE_DIR=$zlib/include" "-DZLIB_LIBRARY=$zlib/lib/libz.a" "${common_args[@]}")
        objdump=$host-objdump
        object_format=pe-x86-64
        ;;
    aarch64)
        [ $# -eq 2 ] || usage
        label=aarch64
        host=aarch64-linux-gnu
        config_args=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 "-DCMAKE_C_COMPILER=$host-gcc"
            "-DCMAKE_FIND_ROOT_PATH=/usr/$host;/usr/lib/$host" -DZLIB_INCLUDE_DIR=/usr/include
            "-DZLIB_LIBRARY=/usr/lib/$host/libz.a" "${common_args[@]}")
        objdump=$host-objdump
        object_format=elf64-littleaarch64
        ;;
    *) usage ;;
esac
want="${config_args[*]}"
stamp="$prefix/.alignex-libzip-build"
notice_dir="$prefix/share/doc/libzip"

. "$(dirname "$0")/debian_source.sh"

if debian_build_current "$stamp" "$want" "$prefix/lib/libzip.a" \
    "$prefix/lib/pkgconfig/libzip.pc" "$notice_dir/copyright" "$notice_dir/LICENSE" \
    "$notice_dir/debian-source-version"; then
    echo "libzip for $label already built in $prefix"
    exit 0
fi

fetch_debian_source libzip "$src_root" "$target"

build_dir="$src_root/build"
mkdir -p "$build_dir"
echo "Configuring and building libzip for $label (log: $build_dir/build.log)"
{
    cmake -S "$debian_srcdir" -B "$build_dir" "${config_args[@]}" &&
        cmake --build "$build_dir" -j "$jobs" &&
        cmake --install "$build_dir"
} >"$build_dir/build.log" 2>&1 || {
    tail -40 "$build_dir/build.log"
    echo "libzip build failed, see $build_dir/build.log" >&2
    exit 1
}
# A host library in its place would link nowhere, but say so plainly.
# (grep -c reads to the end: an early exit would fail the pipe.)
if [ "$($objdump -a "$prefix/lib/libzip.a" | grep -c "file format $object_format")" = 0 ]; then
    echo "build_libzip: $prefix/lib/libzip.a holds no $label objects" >&2
    exit 1
fi
keep_debian_notices "$notice_dir" "$stamp" "$want" LICENSE
echo "libzip for $label installed in $prefix"
