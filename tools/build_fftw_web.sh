#!/usr/bin/env bash
# Builds a static double-precision FFTW3 for WebAssembly with Debian's emscripten, from
# Debian's own source package, checked as for the Windows build (tools/build_fftw_windows.sh):
# apt-get source against the signed Sources index, then every file against the .dsc.
#
#   build_fftw_web.sh PREFIX
#
# Installs into PREFIX (headers, libfftw3.a, lib/pkgconfig/fftw3.pc, and FFTW's copyright
# file as share/doc/fftw3/copyright for the page's notices); the source and the build stay
# in PREFIX-src. Skipped when PREFIX already holds a build with the same configuration.
#
# configure runs the programs it compiles, which do not load under the machine's node, so
# it is run as a cross build: a --host that FFTW's config.sub knows, static, no threads.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: build_fftw_web.sh PREFIX" >&2
    exit 2
fi
mkdir -p "$1"
prefix=$(realpath "$1")
src_root="$prefix-src"
jobs=$(nproc 2>/dev/null || echo 2)
# emcc finds acorn only in Debian's node module folder.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
config_args=(--host=i686-pc-linux-gnu --enable-static --disable-shared --disable-fortran --disable-doc
    --disable-threads --with-our-malloc "CFLAGS=-O2 -ffp-contract=off" "--prefix=$prefix")
stamp="$prefix/.alignex-fftw-build"
want="emscripten $(emcc -dumpversion 2>/dev/null || echo unknown) ${config_args[*]}"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -f "$prefix/lib/libfftw3.a" ] &&
    [ -f "$prefix/lib/pkgconfig/fftw3.pc" ] && [ -f "$prefix/share/doc/fftw3/copyright" ] && [ -f "$prefix/share/doc/fftw3/debian-source" ]; then
    echo "FFTW3 for WebAssembly already built in $prefix"
    exit 0
fi

rm -rf "$src_root"
mkdir -p "$src_root"
echo "Fetching Debian's fftw3 source package into $src_root"
(cd "$src_root" && apt-get source fftw3 >apt-source.log 2>&1) || {
    cat "$src_root/apt-source.log"
    echo "apt-get source fftw3 failed (a deb-src entry is needed: bash tools/ensure_deps.sh --web as root)" >&2
    exit 1
}
grep -E "^(Get:|dpkg-source: info: extracting|dpkg-source: warning)" "$src_root/apt-source.log" || true
dsc=$(ls "$src_root"/fftw3_*.dsc)
srcdir=$(find "$src_root" -mindepth 1 -maxdepth 1 -type d -name 'fftw3-*' | head -1)
if [ -z "$srcdir" ] || [ ! -x "$srcdir/configure" ] || [ ! -f "$srcdir/debian/copyright" ]; then
    echo "no unpacked fftw3 source with a configure script and a copyright file in $src_root" >&2
    exit 1
fi
(cd "$src_root" && awk '/^Checksums-Sha256:/{f=1;next} /^[^ ]/{f=0} f&&NF==3{print $1"  "$3}' "$dsc" | sha256sum -c --quiet)
echo "Source: $(basename "$dsc"), checksums match"
if [ -f /usr/share/keyrings/debian-keyring.gpg ]; then
    gpgv --keyring /usr/share/keyrings/debian-keyring.gpg "$dsc"
else
    echo "The .dsc's own signature is not checked: no /usr/share/keyrings/debian-keyring.gpg"
fi

build_dir="$src_root/build"
mkdir -p "$build_dir"
echo "Configuring and building FFTW3 for WebAssembly (log: $build_dir/build.log)"
{
    cd "$build_dir" &&
        emconfigure "$srcdir/configure" "${config_args[@]}" &&
        emmake make -j "$jobs" &&
        emmake make install
} >"$build_dir/build.log" 2>&1 || {
    tail -40 "$build_dir/build.log"
    echo "FFTW3 build failed, see $build_dir/build.log" >&2
    exit 1
}
# Objects of the host's kind in its place would link into nothing the browser can run:
# a WebAssembly object starts with "\0asm".
member=$(emar t "$prefix/lib/libfftw3.a" | sed -n 1p)
rm -rf "$src_root/member" && mkdir "$src_root/member"
(cd "$src_root/member" && emar x "$prefix/lib/libfftw3.a" "$member")
magic=$(od -An -tx1 -N4 "$src_root/member/$member" | tr -d ' ')
if [ "$magic" != 0061736d ]; then
    echo "build_fftw_web: $prefix/lib/libfftw3.a holds no WebAssembly objects ($member starts with $magic)" >&2
    exit 1
fi
# The page's notices name the source package and carry its copyright file.
install -D -m 644 "$srcdir/debian/copyright" "$prefix/share/doc/fftw3/copyright"
basename "$dsc" .dsc >"$prefix/share/doc/fftw3/debian-source"
echo "$want" >"$stamp"
echo "FFTW3 for WebAssembly installed in $prefix"
