#!/usr/bin/env bash
# Builds a static double-precision FFTW3 from Debian's own source package, for a target that
# Debian ships no FFTW3 for: Windows x86-64 (the MinGW-w64 cross compiler) or WebAssembly
# (Debian's emscripten). The source is fetched and checked by tools/debian_source.sh.
#
#   build_fftw.sh TARGET PREFIX        TARGET: windows or web
#
# Installs into PREFIX (headers, libfftw3.a, lib/pkgconfig/fftw3.pc) and records what a
# program with this FFTW3 linked in must carry (tools/notices.sh reads it): in
# PREFIX/share/doc/fftw3, Debian's copyright file, the licence (COPYING) and the source
# package's version (debian-source-version). The source and the build stay in PREFIX-src.
# Skipped when PREFIX already holds a build with the same configuration (the stamp file
# names it).
set -euo pipefail

usage() {
    echo "usage: build_fftw.sh windows|web PREFIX" >&2
    exit 2
}
[ $# -eq 2 ] || usage
target=$1
case $target in windows | web) ;; *) usage ;; esac
mkdir -p "$2"
prefix=$(realpath "$2")
src_root="$prefix-src"
jobs=$(nproc 2>/dev/null || echo 2)
common_args=(--enable-static --disable-shared --disable-fortran --disable-doc --disable-threads --with-our-malloc)
case $target in
    windows)
        label=Windows
        host=x86_64-w64-mingw32
        # SSE2 and AVX kernels are chosen at run time from the CPU, as in Debian's own build.
        config_args=(--host=$host CC=$host-gcc-win32 "${common_args[@]}" --enable-sse2 --enable-avx "--prefix=$prefix")
        want="${config_args[*]}"
        configure_with=()
        make_with=()
        ;;
    web)
        label=WebAssembly
        # emcc finds acorn only in Debian's node module folder.
        export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
        # configure runs the programs it compiles, which do not load under the machine's
        # node, so it is run as a cross build: a --host that FFTW's config.sub knows.
        config_args=(--host=i686-pc-linux-gnu "${common_args[@]}" "CFLAGS=-O2 -ffp-contract=off" "--prefix=$prefix")
        want="emscripten $(emcc -dumpversion 2>/dev/null || echo unknown) ${config_args[*]}"
        configure_with=(emconfigure)
        make_with=(emmake)
        ;;
esac
stamp="$prefix/.alignex-fftw-build"
notice_dir="$prefix/share/doc/fftw3"

. "$(dirname "$0")/debian_source.sh"

if debian_build_current "$stamp" "$want" "$prefix/lib/libfftw3.a" \
    "$prefix/lib/pkgconfig/fftw3.pc" "$notice_dir/copyright" "$notice_dir/COPYING" \
    "$notice_dir/debian-source-version"; then
    echo "FFTW3 for $label already built in $prefix"
    exit 0
fi

fetch_debian_source fftw3 "$src_root" "$target"
dsc=$debian_dsc
srcdir=$debian_srcdir

build_dir="$src_root/build"
mkdir -p "$build_dir"
echo "Configuring and building FFTW3 for $label (log: $build_dir/build.log)"
{
    cd "$build_dir" &&
        "${configure_with[@]}" "$srcdir/configure" "${config_args[@]}" &&
        "${make_with[@]}" make -j "$jobs" &&
        "${make_with[@]}" make install
} >"$build_dir/build.log" 2>&1 || {
    tail -40 "$build_dir/build.log"
    echo "FFTW3 build failed, see $build_dir/build.log" >&2
    exit 1
}
if [ "$target" = web ]; then
    # Objects of the host's kind in its place would link into nothing the browser can run:
    # a WebAssembly object starts with "\0asm".
    member=$(emar t "$prefix/lib/libfftw3.a" | sed -n 1p)
    rm -rf "$src_root/member" && mkdir "$src_root/member"
    (cd "$src_root/member" && emar x "$prefix/lib/libfftw3.a" "$member")
    magic=$(od -An -tx1 -N4 "$src_root/member/$member" | tr -d ' ')
    if [ "$magic" != 0061736d ]; then
        echo "build_fftw: $prefix/lib/libfftw3.a holds no WebAssembly objects ($member starts with $magic)" >&2
        exit 1
    fi
fi
keep_debian_notices "$notice_dir" "$stamp" "$want" COPYING
echo "FFTW3 for $label installed in $prefix"
