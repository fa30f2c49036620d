#!/usr/bin/env bash
# Builds a static zlib (what libzip needs to checksum and, were it asked to, deflate) for
# Windows x86-64 with the MinGW-w64 cross compiler, from Debian's own source package,
# fetched and checked by tools/debian_source.sh as FFTW3's is. The aarch64 build takes
# Debian's arm64 libz.a instead (zlib1g-dev:arm64).
#
#   build_zlib.sh windows PREFIX
#
# Installs into PREFIX (zlib.h, zconf.h, libz.a, lib/pkgconfig/zlib.pc) and records what a
# program with this zlib linked in must carry (tools/notices.sh reads it): in
# PREFIX/share/doc/zlib, Debian's copyright file, the licence (LICENSE) and the source
# package's version (debian-source-version). The source and the build stay in PREFIX-src.
# Skipped when PREFIX already holds a build with the same configuration (the stamp file
# names it). JOBS sets make's parallel jobs (default: the cores).
set -euo pipefail

. "$(dirname "$0")/debian_source.sh"
windows_build_args build_zlib.sh "$@"
# zlib's own configure knows MinGW from CHOST; --static makes libz.a alone.
config_env=(CHOST=$host CC=$host-gcc-win32 AR=$host-ar RANLIB=$host-ranlib "CFLAGS=-O2")
config_args=(--static "--prefix=$prefix")
want="${config_env[*]} ${config_args[*]}"
stamp="$prefix/.alignex-zlib-build"
notice_dir="$prefix/share/doc/zlib"

if debian_build_current "$stamp" "$want" "$prefix/lib/libz.a" "$prefix/lib/pkgconfig/zlib.pc" \
    "$notice_dir/copyright" "$notice_dir/LICENSE" "$notice_dir/debian-source-version"; then
    echo "zlib for Windows already built in $prefix"
    exit 0
fi

fetch_debian_source zlib "$src_root" "$target"

# zlib's configure builds in its source folder only.
echo "Configuring and building zlib for Windows (log: $src_root/build.log)"
{
    cd "$debian_srcdir" &&
        env "${config_env[@]}" ./configure "${config_args[@]}" &&
        make -j "$jobs" libz.a &&
        make install
} >"$src_root/build.log" 2>&1 || {
    tail -40 "$src_root/build.log"
    echo "zlib build failed, see $src_root/build.log" >&2
    exit 1
}
# (grep -c reads to the end: an early exit would fail the pipe.)
if [ "$($host-objdump -a "$prefix/lib/libz.a" | grep -c 'file format pe-x86-64')" = 0 ]; then
    echo "build_zlib: $prefix/lib/libz.a holds no x86-64 Windows objects" >&2
    exit 1
fi
keep_debian_notices "$notice_dir" "$stamp" "$want" LICENSE
echo "zlib for Windows installed in $prefix"
