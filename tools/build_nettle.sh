#!/usr/bin/env bash
# Builds a static nettle (its SHA-256 is what alignex5-batch needs) for Windows x86-64 with
# the MinGW-w64 cross compiler, from Debian's own source package, fetched and checked by
# tools/debian_source.sh as FFTW3's is.
#
#   build_nettle.sh windows PREFIX
#
# Installs into PREFIX (headers, libnettle.a, lib/pkgconfig/nettle.pc) and records what a
# program with this nettle linked in must carry (tools/notices.sh reads it): in
# PREFIX/share/doc/nettle, Debian's copyright file, the two licences nettle may be used
# under (COPYING.LESSERv3, COPYINGv2) and the source package's version
# (debian-source-version). The source and the build stay in PREFIX-src. Skipped when PREFIX
# already holds a build with the same configuration (the stamp file names it). JOBS sets
# make's parallel jobs (default: the cores).
set -euo pipefail

. "$(dirname "$0")/debian_source.sh"
windows_build_args build_nettle.sh "$@"
# hogweed, the public-key half, needs GMP and nothing here uses it; the documentation needs
# makeinfo. --enable-fat picks the SHA and AES code from the CPU at run time, as Debian's
# own x86-64 build does.
config_args=(--host=$host CC=$host-gcc-win32 --enable-static --disable-shared --disable-public-key
    --disable-documentation --disable-openssl --enable-fat "--prefix=$prefix" --libdir="$prefix/lib")
want="${config_args[*]}"
stamp="$prefix/.alignex-nettle-build"
notice_dir="$prefix/share/doc/nettle"
licences=(COPYING.LESSERv3 COPYINGv2)

if debian_build_current "$stamp" "$want" "$prefix/lib/libnettle.a" \
    "$prefix/lib/pkgconfig/nettle.pc" "$notice_dir/copyright" "$notice_dir/COPYING.LESSERv3" \
    "$notice_dir/COPYINGv2" "$notice_dir/debian-source-version"; then
    echo "nettle for Windows already built in $prefix"
    exit 0
fi

fetch_debian_source nettle "$src_root" "$target"

# Debian's one patch changes aclocal.m4 and configure alike, which leaves config.h.in older
# than aclocal.m4: make would run autoheader to make it again, with the same content.
touch -r "$debian_srcdir/configure" "$debian_srcdir/stamp-h.in" "$debian_srcdir/config.h.in"

build_dir="$src_root/build"
mkdir -p "$build_dir"
echo "Configuring and building nettle for Windows (log: $build_dir/build.log)"
{
    cd "$build_dir" &&
        "$debian_srcdir/configure" "${config_args[@]}" &&
        make -j "$jobs" &&
        make install
} >"$build_dir/build.log" 2>&1 || {
    tail -40 "$build_dir/build.log"
    echo "nettle build failed, see $build_dir/build.log" >&2
    exit 1
}
# A host library in its place would link nowhere, but say so plainly: the archive's
# objects must be x86-64 COFF.
# (grep -c reads to the end: an early exit would fail the pipe.)
if [ "$($host-objdump -a "$prefix/lib/libnettle.a" | grep -c 'file format pe-x86-64')" = 0 ]; then
    echo "build_nettle: $prefix/lib/libnettle.a holds no x86-64 Windows objects" >&2
    exit 1
fi
keep_debian_notices "$notice_dir" "$stamp" "$want" "${licences[@]}"
echo "nettle for Windows installed in $prefix"
