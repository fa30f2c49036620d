#!/usr/bin/env bash
# Checks the zip that tools/windows_package.sh made in WINDOWS_BUILD against the sources,
# not against the packing script's own steps: the name carries the version that
# CMakeLists.txt gives; it holds exactly the expected files in one folder; alignex5.exe and
# alignex5-batch.exe are the programs built there (those tools/windows_check.sh runs under
# wine); each text file has CR LF line ends and is, without them, the README or a page of
# docs/ (its links to pages' .md files leading to their .txt, and every link of the
# manual to a file of the zip), COPYING,
# FFTW's, nettle's, libzip's, zlib's, libunistring's or NLopt's files in the unpacked Debian
# source, or nlohmann-json's copyright file as Debian installs it; the note names this
# version, the commit, and the versions of Debian's fftw3, nettle, libzip, zlib,
# libunistring and nlopt source packages that were built and of nlohmann-json3.
#
#   windows_package_check.sh [WINDOWS_BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-windows}
fail() {
    echo "windows_package_check: $*" >&2
    exit 1
}

version=$(sed -n 's/^project(alignex5 VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
name="alignex5-$version-windows-x86_64"
zip="$build/$name.zip"
[ -f "$zip" ] || fail "$zip is missing"
unzip -tq "$zip" >/dev/null || fail "$zip is damaged"

pages=()
for page in docs/*.md; do pages+=("$name/docs/$(basename "$page" .md).txt"); done
expected=$(printf '%s\n' "$name/" "$name/"{alignex5.exe,alignex5-batch.exe,alignex5-results.exe,README.txt} \
    "$name/"{COPYING.txt,SOURCE.txt,FFTW-copyright.txt,FFTW-COPYING.txt,NETTLE-copyright.txt} \
    "$name/"{NETTLE-COPYING.LESSERv3.txt,NETTLE-COPYINGv2.txt,JSON-copyright.txt,UPLOT-LICENSE.txt} "$name/docs/" "${pages[@]}" \
    "$name/"{LIBZIP-copyright.txt,LIBZIP-LICENSE.txt,ZLIB-copyright.txt,ZLIB-LICENSE.txt} \
    "$name/"{UNISTRING-copyright.txt,UNISTRING-COPYING.LIB.txt,UNISTRING-COPYING.txt} \
    "$name/"{NLOPT-copyright.txt,NLOPT-COPYING.txt,NLOPT-BOBYQA-COPYRIGHT.txt} \
    "$name/web/" "$name/web/screenshot.png" "$name/listen.html" | sort)
listed=$(unzip -Z1 "$zip" | sort)
[ "$listed" = "$expected" ] || fail "$zip holds: $(echo $listed); wanted: $(echo $expected)"

work=$(mktemp -d "${TMPDIR:-/tmp}/alignex-zip.XXXXXX")
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work"
dir="$work/$name"

# The listener's page, made again from web/ as the batch's build makes it.
cmake -DSOURCE_DIR="$PWD/web" -DOUTPUT="$work/listen.html" -DVERSION="$version" -P web/listen_page.cmake
cmp -s "$dir/listen.html" "$work/listen.html" || fail "listen.html is not the page web/ makes"
for program in alignex5.exe alignex5-batch.exe alignex5-results.exe; do
    cmp -s "$dir/$program" "$build/$program" || fail "$program is not $build/$program"
done

# Every line ends in CR LF: as many CRs as LFs, each CR right before an LF, LF last.
crlf_text() {
    local f=$1 lines crs crlfs
    lines=$(tr -cd '\n' <"$f" | wc -c)
    crs=$(tr -cd '\r' <"$f" | wc -c)
    crlfs=$(grep -c $'\r$' "$f" || true)
    [ "$lines" -gt 0 ] && [ "$crs" -eq "$lines" ] && [ "$crlfs" -eq "$lines" ] &&
        [ "$(tail -c 1 "$f" | od -An -tx1 | tr -d ' ')" = 0a ] ||
        fail "$(basename "$f") does not end every line in CR LF ($lines LF, $crs CR, $crlfs CR LF)"
}
# A text file of the zip: CR LF line ends, and the source file once they are taken out.
same_text() {
    crlf_text "$1"
    tr -d '\r' <"$1" | cmp -s - "$2" || fail "$(basename "$1") differs from $2"
}

fftw_src_root="$(sed -n 's/^ALIGNEX_WINDOWS_FFTW:PATH=//p' "$build/CMakeCache.txt")-src"
dsc=$(ls "$fftw_src_root"/fftw3_*.dsc)
fftw_src=$(find "$fftw_src_root" -mindepth 1 -maxdepth 1 -type d -name 'fftw3-*' | head -1)
fftw_version=$(sed -n 's/^Version: //p' "$dsc")
[ -n "$fftw_version" ] && [ -d "$fftw_src" ] || fail "no unpacked fftw3 source and .dsc in $fftw_src_root"

nettle_src_root="$(sed -n 's/^ALIGNEX_WINDOWS_NETTLE:PATH=//p' "$build/CMakeCache.txt")-src"
nettle_dsc=$(ls "$nettle_src_root"/nettle_*.dsc)
nettle_src=$(find "$nettle_src_root" -mindepth 1 -maxdepth 1 -type d -name 'nettle-*' | head -1)
nettle_version=$(sed -n 's/^Version: //p' "$nettle_dsc")
[ -n "$nettle_version" ] && [ -d "$nettle_src" ] || fail "no unpacked nettle source and .dsc in $nettle_src_root"
json_version=$(dpkg-query -W -f='${source:Version}' nlohmann-json3-dev)

# libzip's, zlib's, libunistring's and NLopt's unpacked Debian sources and .dsc files, as
# tools/build_libzip.sh, tools/build_zlib.sh, tools/build_libunistring.sh and
# tools/build_nlopt.sh leave them.
for lib in libzip zlib libunistring nlopt; do
    upper=$(echo "$lib" | tr a-z A-Z)
    src_root="$(sed -n "s/^ALIGNEX_WINDOWS_$upper:PATH=//p" "$build/CMakeCache.txt")-src"
    lib_dsc=$(ls "$src_root/${lib}"_*.dsc)
    lib_src=$(find "$src_root" -mindepth 1 -maxdepth 1 -type d -name "$lib-*" | head -1)
    lib_version=$(sed -n 's/^Version: //p' "$lib_dsc")
    [ -n "$lib_version" ] && [ -d "$lib_src" ] || fail "no unpacked $lib source and .dsc in $src_root"
    printf -v "${lib}_src" '%s' "$lib_src"
    printf -v "${lib}_version" '%s' "$lib_version"
done

# A page of the manual: the source page once its links to .md pages name the .txt ones.
same_page() {
    crlf_text "$1"
    tr -d '\r' <"$1" | cmp -s - <(sed 's/\(\]([^)#:]*\)\.md\([)#]\)/\1.txt\2/g' "$2") ||
        fail "$(basename "$1") differs from $2 with its links to the .txt pages"
    # Every relative link leads to a file of the zip.
    local target
    while IFS= read -r target; do
        target=${target%%#*}
        [ -z "$target" ] || [ -f "$(dirname "$1")/$target" ] || fail "$(basename "$1") links to $target, not in the zip"
    done < <(grep -o '](\([^):]*\))' "$1" | sed 's/^](\(.*\))$/\1/')
}
same_page "$dir/README.txt" README.md
for page in docs/*.md; do same_page "$dir/docs/$(basename "$page" .md).txt" "$page"; done
cmp -s "$dir/web/screenshot.png" web/screenshot.png || fail "web/screenshot.png differs from the source's"
same_text "$dir/COPYING.txt" COPYING
same_text "$dir/FFTW-copyright.txt" "$fftw_src/debian/copyright"
same_text "$dir/FFTW-COPYING.txt" "$fftw_src/COPYING"
same_text "$dir/NETTLE-copyright.txt" "$nettle_src/debian/copyright"
same_text "$dir/NETTLE-COPYING.LESSERv3.txt" "$nettle_src/COPYING.LESSERv3"
same_text "$dir/NETTLE-COPYINGv2.txt" "$nettle_src/COPYINGv2"
same_text "$dir/JSON-copyright.txt" /usr/share/doc/nlohmann-json3-dev/copyright
same_text "$dir/LIBZIP-copyright.txt" "$libzip_src/debian/copyright"
same_text "$dir/LIBZIP-LICENSE.txt" "$libzip_src/LICENSE"
same_text "$dir/ZLIB-copyright.txt" "$zlib_src/debian/copyright"
same_text "$dir/ZLIB-LICENSE.txt" "$zlib_src/LICENSE"
same_text "$dir/UNISTRING-copyright.txt" "$libunistring_src/debian/copyright"
same_text "$dir/UNISTRING-COPYING.LIB.txt" "$libunistring_src/COPYING.LIB"
same_text "$dir/UNISTRING-COPYING.txt" "$libunistring_src/COPYING"
same_text "$dir/NLOPT-copyright.txt" "$nlopt_src/debian/copyright"
same_text "$dir/NLOPT-COPYING.txt" "$nlopt_src/COPYING"
same_text "$dir/NLOPT-BOBYQA-COPYRIGHT.txt" "$nlopt_src/src/algs/bobyqa/COPYRIGHT"
same_text "$dir/UPLOT-LICENSE.txt" <(sed -e '$a\' web/node_modules/uplot/LICENSE)

note="$dir/SOURCE.txt"
crlf_text "$note"
for want in "alignex5 source at version $version" "fftw3, version $fftw_version" \
    "apt-get source fftw3=$fftw_version" "nettle, version $nettle_version" "nettle=$nettle_version" \
    "libzip, version $libzip_version" "libzip=$libzip_version" "zlib, version $zlib_version" "zlib=$zlib_version" \
    "libunistring, version $libunistring_version" "libunistring=$libunistring_version" \
    "nlopt, version $nlopt_version" "nlopt=$nlopt_version" \
    "nlohmann-json3, version $json_version" "apt-get source nlohmann-json3=$json_version"; do
    grep -qF "$want" "$note" || fail "SOURCE.txt does not say \"$want\""
done
if git rev-parse --git-dir >/dev/null 2>&1; then
    grep -qF "commit $(git rev-parse HEAD)" "$note" || fail "SOURCE.txt does not name commit $(git rev-parse HEAD)"
fi
echo "$zip: $(echo $(unzip -Z1 "$zip" | sed "s|^$name/||" | grep .)), text in CR LF," \
    "alignex5 $version, fftw3 $fftw_version, nettle $nettle_version and nlohmann-json3 $json_version named in SOURCE.txt"
