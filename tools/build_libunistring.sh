#!/usr/bin/env bash
# Builds a static libunistring (its case folding and normalisation are how alignex5-batch
# --blind compares sample names) for Windows x86-64 with the MinGW-w64 cross compiler, from
# Debian's own source package, fetched and checked by tools/debian_source.sh as FFTW3's is.
#
#   build_libunistring.sh windows PREFIX
#
# Installs into PREFIX (the uni*.h headers and unistring/, lib/libunistring.a; libunistring
# ships no .pc file, CMakeLists.txt finds the header and the library) and records what a
# program with this libunistring linked in must carry (tools/notices.sh reads it): in
# PREFIX/share/doc/libunistring, Debian's copyright file, the two licences libunistring may
# be used under (COPYING.LIB, the LGPL version 3, and COPYING, the GPL version 3, whose
# version 2 or later Debian's copyright file names beside it) and the source package's
# version (debian-source-version). The source and the build stay in PREFIX-src. Skipped
# when PREFIX already holds a build with the same configuration (the stamp file names it).
# JOBS sets make's parallel jobs (default: the cores).
set -euo pipefail

. "$(dirname "$0")/debian_source.sh"
windows_build_args build_libunistring.sh "$@"
# Windows' own threads for its locks, as alignex5-batch's: the MinGW-w64 tree also has
# winpthread's pthread.h, which configure would otherwise take. No iconv: Windows has none,
# and only the UTF-8 functions are used.
config_args=(--host=$host CC=$host-gcc-win32 --enable-static --disable-shared --enable-threads=windows
    --disable-rpath --without-libiconv-prefix "--prefix=$prefix" --libdir="$prefix/lib")
want="${config_args[*]}"
stamp="$prefix/.alignex-libunistring-build"
notice_dir="$prefix/share/doc/libunistring"
licences=(COPYING.LIB COPYING)

if debian_build_current "$stamp" "$want" "$prefix/lib/libunistring.a" "$prefix/include/unicase.h" \
    "$notice_dir/copyright" "$notice_dir/COPYING.LIB" "$notice_dir/COPYING" "$notice_dir/debian-source-version"; then
    echo "libunistring for Windows already built in $prefix"
    exit 0
fi

fetch_debian_source libunistring "$src_root" "$target"

build_dir="$src_root/build"
mkdir -p "$build_dir"
echo "Configuring and building libunistring for Windows (log: $build_dir/build.log)"
# Debian's patches change configure.ac and lib/Makefile.am: the configure script and the
# Makefile.in files are made again from them, as Debian's own build does (dh_autoreconf).
# The library and its headers alone: lib/ holds both; the manual and the tests are left out.
{
    (cd "$debian_srcdir" && autoreconf -f -i) &&
        cd "$build_dir" &&
        "$debian_srcdir/configure" "${config_args[@]}" &&
        make -j "$jobs" -C lib &&
        make -C lib install
} >"$build_dir/build.log" 2>&1 || {
    tail -40 "$build_dir/build.log"
    echo "libunistring build failed, see $build_dir/build.log" >&2
    exit 1
}
# A host library in its place would link nowhere, but say so plainly: the archive's
# objects must be x86-64 COFF.
# (grep -c reads to the end: an early exit would fail the pipe.)
if [ "$($host-objdump -a "$prefix/lib/libunistring.a" | grep -c 'file format pe-x86-64')" = 0 ]; then
    echo "build_libunistring: $prefix/lib/libunistring.a holds no x86-64 Windows objects" >&2
    exit 1
fi
keep_debian_notices "$notice_dir" "$stamp" "$want" "${licences[@]}"
echo "libunistring for Windows installed in $prefix"
