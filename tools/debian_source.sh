# Sourced by tools/build_fftw.sh, build_nettle.sh, build_zlib.sh, build_libzip.sh,
# build_libunistring.sh and build_nlopt.sh: fetches one of Debian's source packages and checks it, tells
# whether a build of it is current, and keeps its notices. apt-get source checks the
# downloaded files against the signed Sources index; they are checked once more against the
# .dsc's SHA-256 sums, and dpkg-source applies Debian's patches.
#
#   fetch_debian_source PACKAGE SRC_ROOT TARGET
#
# Empties SRC_ROOT, fetches PACKAGE into it and sets debian_dsc (the .dsc) and debian_srcdir
# (the unpacked source, which must have a configure script or, as libzip's, a
# CMakeLists.txt). TARGET names the option of tools/ensure_deps.sh that adds a deb-src
# entry.
fetch_debian_source() {
    local package=$1 src_root=$2 target=$3
    rm -rf "$src_root"
    mkdir -p "$src_root"
    echo "Fetching Debian's $package source package into $src_root"
    # apt-get source fails on any checksum mismatch with the signed index; its output is kept.
    (cd "$src_root" && apt-get source "$package" >apt-source.log 2>&1) || {
        cat "$src_root/apt-source.log"
        echo "apt-get source $package failed (a deb-src entry is needed: bash tools/ensure_deps.sh --$target as root)" >&2
        return 1
    }
    grep -E "^(Get:|dpkg-source: info: extracting|dpkg-source: warning)" "$src_root/apt-source.log" || true
    debian_dsc=$(ls "$src_root/${package}"_*.dsc)
    debian_srcdir=$(find "$src_root" -mindepth 1 -maxdepth 1 -type d -name "$package-*" | head -1)
    if [ -z "$debian_srcdir" ] || { [ ! -x "$debian_srcdir/configure" ] && [ ! -f "$debian_srcdir/CMakeLists.txt" ]; }; then
        echo "no unpacked $package source with a configure script or CMakeLists.txt in $src_root" >&2
        return 1
    fi
    # Every file the .dsc lists, checked once more against its SHA-256 there.
    (cd "$src_root" && awk '/^Checksums-Sha256:/{f=1;next} /^[^ ]/{f=0} f&&NF==3{print $1"  "$3}' "$debian_dsc" |
        sha256sum -c --quiet)
    echo "Source: $(basename "$debian_dsc"), checksums match"
    # The uploader's signature on the .dsc is checked too where Debian's developer keyring is
    # installed (package debian-keyring); apt's check above rests on the archive's signature.
    if [ -f /usr/share/keyrings/debian-keyring.gpg ]; then
        gpgv --keyring /usr/share/keyrings/debian-keyring.gpg "$debian_dsc"
    else
        echo "The .dsc's own signature is not checked: no /usr/share/keyrings/debian-keyring.gpg"
    fi
}

# Whether a build made with the configuration WANT is there already, to be skipped: STAMP
# holds WANT, and every FILE (the library, its .pc, its notices) is there and not empty.
#
#   debian_build_current STAMP WANT FILE...
debian_build_current() {
    local stamp=$1 want=$2 f
    shift 2
    [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] || return 1
    for f in "$@"; do
        [ -s "$f" ] || return 1
    done
}

# Keeps in NOTICE_DIR what a program with the built library linked in must carry (tools/notices.sh
# reads it): Debian's copyright file, the LICENCE files of the unpacked source, and the
# source package's version (debian-source-version); then STAMP records WANT.
#
#   keep_debian_notices NOTICE_DIR STAMP WANT LICENCE...
keep_debian_notices() {
    local notice_dir=$1 stamp=$2 want=$3 f
    shift 3
    mkdir -p "$notice_dir"
    cp "$debian_srcdir/debian/copyright" "$notice_dir/"
    for f in "$@"; do cp "$debian_srcdir/$f" "$notice_dir/"; done
    sed -n 's/^Version: //p' "$debian_dsc" >"$notice_dir/debian-source-version"
    [ -s "$notice_dir/debian-source-version" ] || { echo "no Version field in $debian_dsc" >&2; exit 1; }
    echo "$want" >"$stamp"
}

# The arguments of a script that builds one library for Windows alone, "windows PREFIX":
# sets target, prefix (made, absolute), src_root, jobs (JOBS, or the cores) and host, or
# prints the usage of SCRIPT and exits with 2.
#
#   windows_build_args SCRIPT "$@"
windows_build_args() {
    local script=$1
    shift
    if [ $# -ne 2 ] || [ "$1" != windows ]; then
        echo "usage: $script windows PREFIX" >&2
        exit 2
    fi
    target=$1
    mkdir -p "$2"
    prefix=$(realpath "$2")
    src_root="$prefix-src"
    jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
    host=x86_64-w64-mingw32
}
