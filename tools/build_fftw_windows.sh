#!/usr/bin/env bash
# Builds a static double-precision FFTW3 for Windows x86-64 with the MinGW-w64 cross
# compiler, from Debian's own source package (Debian ships no MinGW FFTW3). apt-get source
# checks the downloaded files against the signed Sources index; dpkg-source checks them
# again against the .dsc and applies Debian's patches.
#
#   build_fftw_windows.sh PREFIX
#
# Installs into PREFIX (headers, libfftw3.a, lib/pkgconfig/fftw3.pc) and records what a
# program with this FFTW3 linked in must carry (tools/notices.sh reads it): in
# PREFIX/share/doc/fftw3, Debian's copyright file, the licence (COPYING) and the source
# package's version (debian-source-version). The source and the build stay in PREFIX-src.
# Skipped when PREFIX already holds a build with the same configuration (the stamp file
# names it).
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: build_fftw_windows.sh PREFIX" >&2
    exit 2
fi
mkdir -p "$1"
prefix=$(realpath "$1")
src_root="$prefix-src"
host=x86_64-w64-mingw32
jobs=$(nproc 2>/dev/null || echo 2)
# SSE2 and AVX kernels are chosen at run time from the CPU, as in Debian's own build.
config_args=(--host=$host CC=$host-gcc-win32 --enable-static --disable-shared --disable-fortran --disable-doc
    --disable-threads --with-our-malloc --enable-sse2 --enable-avx "--prefix=$prefix")
stamp="$prefix/.alignex-fftw-build"
want="${config_args[*]}"
notice_dir="$prefix/share/doc/fftw3"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -f "$prefix/lib/libfftw3.a" ] &&
    [ -f "$prefix/lib/pkgconfig/fftw3.pc" ] && [ -s "$notice_dir/debian-source-version" ]; then
    echo "FFTW3 for Windows already built in $prefix"
    exit 0
fi

rm -rf "$src_root"
mkdir -p "$src_root"
echo "Fetching Debian's fftw3 source package into $src_root"
# apt-get source fails on any checksum mismatch with the signed index; its output is kept.
(cd "$src_root" && apt-get source fftw3 >apt-source.log 2>&1) || {
    cat "$src_root/apt-source.log"
    echo "apt-get source fftw3 failed (a deb-src entry is needed: bash tools/ensure_deps.sh --windows as root)" >&2
    exit 1
}
grep -E "^(Get:|dpkg-source: info: extracting|dpkg-source: warning)" "$src_root/apt-source.log" || true
dsc=$(ls "$src_root"/fftw3_*.dsc)
srcdir=$(find "$src_root" -mindepth 1 -maxdepth 1 -type d -name 'fftw3-*' | head -1)
if [ -z "$srcdir" ] || [ ! -x "$srcdir/configure" ]; then
    echo "no unpacked fftw3 source with a configure script in $src_root" >&2
    exit 1
fi
# Every file the .dsc lists, checked once more against its SHA-256 there.
(cd "$src_root" && awk '/^Checksums-Sha256:/{f=1;next} /^[^ ]/{f=0} f&&NF==3{print $1"  "$3}' "$dsc" | sha256sum -c --quiet)
echo "Source: $(basename "$dsc"), checksums match"
# The uploader's signature on the .dsc is checked too where Debian's developer keyring is
# installed (package debian-keyring); apt's check above rests on the archive's signature.
if [ -f /usr/share/keyrings/debian-keyring.gpg ]; then
    gpgv --keyring /usr/share/keyrings/debian-keyring.gpg "$dsc"
else
    echo "The .dsc's own signature is not checked: no /usr/share/keyrings/debian-keyring.gpg"
fi

build_dir="$src_root/build"
mkdir -p "$build_dir"
echo "Configuring and building FFTW3 (log: $build_dir/build.log)"
{
    cd "$build_dir" &&
        "$srcdir/configure" "${config_args[@]}" &&
        make -j "$jobs" &&
        make install
} >"$build_dir/build.log" 2>&1 || {
    tail -40 "$build_dir/build.log"
    echo "FFTW3 build failed, see $build_dir/build.log" >&2
    exit 1
}
mkdir -p "$notice_dir"
cp "$srcdir/debian/copyright" "$srcdir/COPYING" "$notice_dir/"
sed -n 's/^Version: //p' "$dsc" >"$notice_dir/debian-source-version"
[ -s "$notice_dir/debian-source-version" ] || { echo "no Version field in $dsc" >&2; exit 1; }
echo "$want" >"$stamp"
echo "FFTW3 for Windows installed in $prefix"
