#!/usr/bin/env bash
# Builds a static NLopt (its BOBYQA fits alignex5-results' mixed model) for Windows x86-64
# with the MinGW-w64 cross compiler, from Debian's own source package, fetched and checked
# by tools/debian_source.sh as FFTW3's is. The C library alone, as Debian's libnlopt0 (the
# program uses nlopt.h's C API): no C++ algorithms, no bindings, no tests.
#
#   build_nlopt.sh windows PREFIX
#
# Installs into PREFIX (nlopt.h, lib/libnlopt.a, lib/pkgconfig/nlopt.pc) and records what a
# program with this NLopt linked in must carry (tools/notices.sh reads it): in
# PREFIX/share/doc/nlopt, Debian's copyright file, NLopt's COPYING (the licences of the
# combined library), BOBYQA's own licence (bobyqa-COPYRIGHT, from src/algs/bobyqa) and the
# source package's version (debian-source-version). The source and the build stay in
# PREFIX-src. Skipped when PREFIX already holds a build with the same configuration (the
# stamp file names it). JOBS sets the parallel jobs (default: the cores).
set -euo pipefail

. "$(dirname "$0")/debian_source.sh"
windows_build_args build_nlopt.sh "$@"
# The C++ compiler is named too: NLopt's project asks for C++ even when NLOPT_CXX is off, and
# the host's must not be taken for it.
config_args=(-DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 "-DCMAKE_C_COMPILER=$host-gcc-win32"
    "-DCMAKE_CXX_COMPILER=$host-g++-win32" "-DCMAKE_RC_COMPILER=$host-windres" "-DCMAKE_FIND_ROOT_PATH=/usr/$host"
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DNLOPT_CXX=OFF -DNLOPT_FORTRAN=OFF -DNLOPT_PYTHON=OFF
    -DNLOPT_OCTAVE=OFF -DNLOPT_MATLAB=OFF -DNLOPT_GUILE=OFF -DNLOPT_SWIG=OFF -DNLOPT_TESTS=OFF
    "-DCMAKE_INSTALL_PREFIX=$prefix" -DCMAKE_INSTALL_LIBDIR=lib)
want="${config_args[*]}"
stamp="$prefix/.alignex-nlopt-build"
notice_dir="$prefix/share/doc/nlopt"

if debian_build_current "$stamp" "$want" "$prefix/lib/libnlopt.a" "$prefix/include/nlopt.h" \
    "$prefix/lib/pkgconfig/nlopt.pc" "$notice_dir/copyright" "$notice_dir/COPYING" \
    "$notice_dir/bobyqa-COPYRIGHT" "$notice_dir/debian-source-version"; then
    echo "NLopt for Windows already built in $prefix"
    exit 0
fi

fetch_debian_source nlopt "$src_root" "$target"

build_dir="$src_root/build"
mkdir -p "$build_dir"
echo "Configuring and building NLopt for Windows (log: $build_dir/build.log)"
{
    cmake -S "$debian_srcdir" -B "$build_dir" "${config_args[@]}" &&
        cmake --build "$build_dir" -j "$jobs" &&
        cmake --install "$build_dir"
} >"$build_dir/build.log" 2>&1 || {
    tail -40 "$build_dir/build.log"
    echo "NLopt build failed, see $build_dir/build.log" >&2
    exit 1
}
# A host library in its place would link nowhere, but say so plainly.
# (grep -c reads to the end: an early exit would fail the pipe.)
if [ "$($host-objdump -a "$prefix/lib/libnlopt.a" | grep -c 'file format pe-x86-64')" = 0 ]; then
    echo "build_nlopt: $prefix/lib/libnlopt.a holds no x86-64 Windows objects" >&2
    exit 1
fi
# BOBYQA's licence has the same file name as NLopt's own COPYRIGHT: it is kept under its
# own name, before the stamp is written.
mkdir -p "$notice_dir"
cp "$debian_srcdir/src/algs/bobyqa/COPYRIGHT" "$notice_dir/bobyqa-COPYRIGHT"
keep_debian_notices "$notice_dir" "$stamp" "$want" COPYING
echo "NLopt for Windows installed in $prefix"
