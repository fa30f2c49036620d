#!/usr/bin/env bash
# Writes the notices that go with every build of alignex5 that has FFTW3 linked in
# statically (the Windows zip, the browser page): the GPL that covers both, FFTW's copyright
# file and licence, and a note saying where the source code of both is. The GPL asks this of
# a binary that holds both; one script, so that every such build carries the same words.
#
#   notices.sh OUT_DIR VERSION FFTW_PREFIX [SOURCE_ARCHIVE]
#
# VERSION is the version of the alignex5 build; FFTW_PREFIX the prefix that FFTW3 was
# built into, as tools/build_fftw.sh leaves it (share/doc/fftw3 holds Debian's
# copyright file, COPYING and debian-source-version). OUT_DIR gets COPYING.txt,
# FFTW-copyright.txt, FFTW-COPYING.txt and SOURCE.txt, with LF line ends. SOURCE_ARCHIVE
# names the archive of alignex5's source where the build carries one beside it (the page).
set -euo pipefail

if [ $# -ne 3 ] && [ $# -ne 4 ]; then
    echo "usage: notices.sh OUT_DIR VERSION FFTW_PREFIX [SOURCE_ARCHIVE]" >&2
    exit 2
fi
out=$1
version=$2
fftw_doc="$3/share/doc/fftw3"
archive=${4:-}
root=$(cd "$(dirname "$0")/.." && pwd)

for f in copyright COPYING debian-source-version; do
    if [ ! -s "$fftw_doc/$f" ]; then
        echo "notices.sh: $fftw_doc/$f is missing: build FFTW3 with tools/build_fftw.sh" >&2
        exit 1
    fi
done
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
} >"$out/SOURCE.txt"
