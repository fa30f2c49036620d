#!/usr/bin/env bash
# Writes the notices that go with every build of alignex5 that has FFTW3 linked in
# statically (the Windows zip, the browser page): the GPL that covers both, FFTW's copyright
# file and licence, and a note saying where the source code of both is. The GPL asks this of
# a binary that holds both; one script, so that every such build carries the same words.
# With --nettle, the build also holds alignex5-batch, with nettle linked in and
# nlohmann-json's headers compiled in: their copyright files, nettle's two licences and the
# source of both are added. With --libzip, alignex5-batch also has libzip and zlib linked
# in (the listener's set's zip): their copyright files, licences and source are added. With
# --unistring, alignex5-batch also has libunistring linked in (its comparison of sample
# names): its copyright file, its licences and its source are added. With --nlopt,
# alignex5-results also has NLopt linked in (its mixed model's BOBYQA): its copyright file,
# its licences, BOBYQA's and its source are added.
#
#   notices.sh [--nettle NETTLE_PREFIX] [--libzip LIBZIP_PREFIX ZLIB_PREFIX]
#              [--unistring UNISTRING_PREFIX] [--nlopt NLOPT_PREFIX]
#              OUT_DIR VERSION FFTW_PREFIX [SOURCE_ARCHIVE]
#
# VERSION is the version of the alignex5 build; FFTW_PREFIX the prefix that FFTW3 was
# built into, as tools/build_fftw.sh leaves it (share/doc/fftw3 holds Debian's
# copyright file, COPYING and debian-source-version), and NETTLE_PREFIX nettle's, as
# tools/build_nettle.sh leaves it. OUT_DIR gets COPYING.txt, FFTW-copyright.txt,
# FFTW-COPYING.txt and SOURCE.txt, with --nettle also NETTLE-copyright.txt,
# NETTLE-COPYING.LESSERv3.txt, NETTLE-COPYINGv2.txt and JSON-copyright.txt (the build
# machine's nlohmann-json3-dev's), with --libzip LIBZIP-copyright.txt, LIBZIP-LICENSE.txt,
# ZLIB-copyright.txt and ZLIB-LICENSE.txt (from the prefixes that tools/build_libzip.sh and
# tools/build_zlib.sh leave), with --unistring UNISTRING-copyright.txt,
# UNISTRING-COPYING.LIB.txt and UNISTRING-COPYING.txt (from the prefix that
# tools/build_libunistring.sh leaves), with --nlopt NLOPT-copyright.txt, NLOPT-COPYING.txt
# and NLOPT-BOBYQA-COPYRIGHT.txt (from the prefix that tools/build_nlopt.sh leaves), all
# with LF line ends. SOURCE_ARCHIVE names the archive
# of alignex5's source where the build carries one beside it (the page).
set -euo pipefail

nettle_prefix=""
if [ "${1:-}" = --nettle ] && [ $# -ge 2 ]; then
    nettle_prefix=$2
    shift 2
fi
libzip_prefix=""
zlib_prefix=""
if [ "${1:-}" = --libzip ] && [ $# -ge 3 ]; then
    libzip_prefix=$2
    zlib_prefix=$3
    shift 3
fi
unistring_prefix=""
if [ "${1:-}" = --unistring ] && [ $# -ge 2 ]; then
    unistring_prefix=$2
    shift 2
fi
nlopt_prefix=""
if [ "${1:-}" = --nlopt ] && [ $# -ge 2 ]; then
    nlopt_prefix=$2
    shift 2
fi
if [ $# -ne 3 ] && [ $# -ne 4 ]; then
    echo "usage: notices.sh [--nettle NETTLE_PREFIX] [--libzip LIBZIP_PREFIX ZLIB_PREFIX] [--unistring UNISTRING_PREFIX]" \
        "[--nlopt NLOPT_PREFIX] OUT_DIR VERSION FFTW_PREFIX [SOURCE_ARCHIVE]" >&2
    exit 2
fi
out=$1
version=$2
fftw_doc="$3/share/doc/fftw3"
archive=${4:-}
root=$(cd "$(dirname "$0")/.." && pwd)

# Each file of a library's notices folder DOC, or the message what builds them (HOW).
require_notices() {
    local doc=$1 how=$2
    shift 2
    for f in "$@"; do
        if [ ! -s "$doc/$f" ]; then
            echo "notices.sh: $doc/$f is missing: $how" >&2
            exit 1
        fi
    done
}

require_notices "$fftw_doc" "build FFTW3 with tools/build_fftw.sh" copyright COPYING debian-source-version
if [ -n "$nettle_prefix" ]; then
    nettle_doc="$nettle_prefix/share/doc/nettle"
    require_notices "$nettle_doc" "build nettle with tools/build_nettle.sh" \
        copyright COPYING.LESSERv3 COPYINGv2 debian-source-version
    json_copyright=/usr/share/doc/nlohmann-json3-dev/copyright
    json_version=$(dpkg-query -W -f='${source:Version}' nlohmann-json3-dev 2>/dev/null || true)
    if [ ! -s "$json_copyright" ] || [ -z "$json_version" ]; then
        echo "notices.sh: no nlohmann-json3-dev installed, whose headers alignex5-batch was built with" >&2
        exit 1
    fi
fi
if [ -n "$libzip_prefix" ]; then
    libzip_doc="$libzip_prefix/share/doc/libzip"
    zlib_doc="$zlib_prefix/share/doc/zlib"
    for doc in "$libzip_doc" "$zlib_doc"; do
        require_notices "$doc" "build zlib and libzip with tools/build_zlib.sh and tools/build_libzip.sh" \
            copyright LICENSE debian-source-version
    done
fi
if [ -n "$unistring_prefix" ]; then
    unistring_doc="$unistring_prefix/share/doc/libunistring"
    require_notices "$unistring_doc" "build libunistring with tools/build_libunistring.sh" \
        copyright COPYING.LIB COPYING debian-source-version
fi
if [ -n "$nlopt_prefix" ]; then
    nlopt_doc="$nlopt_prefix/share/doc/nlopt"
    require_notices "$nlopt_doc" "build NLopt with tools/build_nlopt.sh" \
        copyright COPYING bobyqa-COPYRIGHT debian-source-version
fi
fftw_version=$(cat "$fftw_doc/debian-source-version")

# The commit names the exact source; a tree with changes not committed is said to be one.
commit=""
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
    commit=$(git -C "$root" rev-parse HEAD)
    if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
        commit="$commit, with changes not committed"
    fi
fi

mkdir -p "$out"
cp "$root/COPYING" "$out/COPYING.txt"
cp "$fftw_doc/copyright" "$out/FFTW-copyright.txt"
cp "$fftw_doc/COPYING" "$out/FFTW-COPYING.txt"
if [ -n "$nettle_prefix" ]; then
    cp "$nettle_doc/copyright" "$out/NETTLE-copyright.txt"
    cp "$nettle_doc/COPYING.LESSERv3" "$out/NETTLE-COPYING.LESSERv3.txt"
    cp "$nettle_doc/COPYINGv2" "$out/NETTLE-COPYINGv2.txt"
    cp "$json_copyright" "$out/JSON-copyright.txt"
fi
if [ -n "$libzip_prefix" ]; then
    cp "$libzip_doc/copyright" "$out/LIBZIP-copyright.txt"
    cp "$libzip_doc/LICENSE" "$out/LIBZIP-LICENSE.txt"
    cp "$zlib_doc/copyright" "$out/ZLIB-copyright.txt"
    cp "$zlib_doc/LICENSE" "$out/ZLIB-LICENSE.txt"
fi
if [ -n "$unistring_prefix" ]; then
    cp "$unistring_doc/copyright" "$out/UNISTRING-copyright.txt"
    cp "$unistring_doc/COPYING.LIB" "$out/UNISTRING-COPYING.LIB.txt"
    cp "$unistring_doc/COPYING" "$out/UNISTRING-COPYING.txt"
fi
if [ -n "$nlopt_prefix" ]; then
    cp "$nlopt_doc/copyright" "$out/NLOPT-copyright.txt"
    cp "$nlopt_doc/COPYING" "$out/NLOPT-COPYING.txt"
    cp "$nlopt_doc/bobyqa-COPYRIGHT" "$out/NLOPT-BOBYQA-COPYRIGHT.txt"
fi
# A library built from Debian's source package of the same name, as SOURCE.txt names it.
source_item() {
    echo "- $1: Debian's source package $1, version $2, built with"
    echo "  Debian's patches and no other change; on Debian, \"apt-get source"
    echo "  $1=$2\"."
}

{
    echo "Where the source code of this build of alignex5 $version is"
    echo
    echo "alignex5 $version has the FFTW 3 library linked into it. Both are free"
    echo "software under the GNU General Public License, version 2 or (at your option)"
    echo "any later version. COPYING.txt holds the licence's text; FFTW-copyright.txt and"
    echo "FFTW-COPYING.txt hold FFTW's copyright notice and licence. Everyone who"
    echo "receives this build has the right to the complete source code it was built"
    echo "from, which is:"
    echo
    echo "- alignex5: the alignex5 source at version $version"
    [ -z "$commit" ] || echo "  (commit $commit)"
    if [ -n "$archive" ]; then
        echo "  which comes with this build as $archive. It also holds the"
    else
        echo "  which whoever gave you this build is to provide as well. It also holds the"
    fi
    echo "  scripts that built FFTW 3 and this program."
    echo "- FFTW 3: Debian's source package fftw3, version $fftw_version, built with"
    echo "  Debian's patches and no other change. On Debian it is fetched with"
    echo "  \"apt-get source fftw3=$fftw_version\"; Debian's snapshot archive keeps every"
    echo "  version of its packages."
    if [ -n "$nettle_prefix" ]; then
        echo
        echo "alignex5-batch $version also has the nettle library linked into it and"
        echo "nlohmann-json's headers compiled into it. nettle may be used under the GNU"
        echo "Lesser General Public License, version 3 or later, or the GNU General Public"
        echo "License, version 2 or later; alignex5-batch uses it under the latter, as it"
        echo "does FFTW 3. NETTLE-copyright.txt holds nettle's copyright notice,"
        echo "NETTLE-COPYINGv2.txt and NETTLE-COPYING.LESSERv3.txt its two licences."
        echo "nlohmann-json is under the MIT (Expat) licence, whose text JSON-copyright.txt"
        echo "holds with its copyright notice. Their source is:"
        echo
        source_item nettle "$(cat "$nettle_doc/debian-source-version")"
        echo "- nlohmann-json: the headers of Debian's package nlohmann-json3-dev, from its"
        echo "  source package nlohmann-json3, version $json_version, as they are; on Debian,"
        echo "  \"apt-get source nlohmann-json3=$json_version\"."
    fi
    if [ -n "$libzip_prefix" ]; then
        echo
        echo "alignex5-batch $version also has the libzip and zlib libraries linked into"
        echo "it, with which it writes the listener's set as one zip file. libzip is under a"
        echo "three-clause BSD licence, zlib under the zlib licence; LIBZIP-copyright.txt,"
        echo "LIBZIP-LICENSE.txt, ZLIB-copyright.txt and ZLIB-LICENSE.txt hold their"
        echo "copyright notices and licences. Their source is:"
        echo
        source_item libzip "$(cat "$libzip_doc/debian-source-version")"
        source_item zlib "$(cat "$zlib_doc/debian-source-version")"
    fi
    if [ -n "$unistring_prefix" ]; then
        echo
        echo "alignex5-batch $version also has the libunistring library linked into it,"
        echo "with which it compares the samples' names as systems that ignore case and"
        echo "Unicode normalisation do. libunistring may be used under the GNU Lesser"
        echo "General Public License, version 3 or later, or the GNU General Public"
        echo "License, version 2 or later; alignex5-batch uses it under the latter, as it"
        echo "does FFTW 3. UNISTRING-copyright.txt holds libunistring's copyright notice;"
        echo "UNISTRING-COPYING.LIB.txt and UNISTRING-COPYING.txt are the licences its"
        echo "source carries (the LGPL and the GPL, version 3). Its source is:"
        echo
        source_item libunistring "$(cat "$unistring_doc/debian-source-version")"
    fi
    if [ -n "$nlopt_prefix" ]; then
        echo
        echo "alignex5-results $version also has the NLopt library linked into it, whose"
        echo "BOBYQA fits its mixed model. NLopt joins several authors' parts: most of them,"
        echo "BOBYQA among them, are under the MIT licence, SLSQP under a three-clause BSD"
        echo "licence, and the Luksan part under the GNU Lesser General Public License,"
        echo "version 2.1 or later, which alignex5-results uses under the GNU General Public"
        echo "License, as it does FFTW 3. NLOPT-COPYING.txt says how the parts' licences"
        echo "combine, NLOPT-copyright.txt holds every part's copyright notice and licence,"
        echo "NLOPT-BOBYQA-COPYRIGHT.txt BOBYQA's own. Its source is:"
        echo
        source_item nlopt "$(cat "$nlopt_doc/debian-source-version")"
    fi
} >"$out/SOURCE.txt"
