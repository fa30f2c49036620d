#!/usr/bin/env bash
# Packs the Windows build (make windows) into WINDOWS_BUILD/alignex5-VERSION-windows-x86_64.zip:
# one folder of that name with alignex5.exe, alignex5-batch.exe, the manual and the notices
# of tools/notices.sh (the GPL; the copyright files and licences of FFTW, nettle,
# nlohmann-json, libzip, zlib, libunistring and NLopt; where the source of all is), all text with CR LF line ends. The manual is
# README.txt and docs/*.txt, each link to a page's .md made one to its .txt, with the files
# it links to besides (ALIGNEX_MANUAL_CARRIED in CMakeLists.txt). The files take
# the time of the last commit (or SOURCE_DATE_EPOCH), so the same sources give the same zip.
#
#   windows_package.sh [WINDOWS_BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-windows}
cache="$build/CMakeCache.txt"
if [ ! -f "$cache" ] || [ ! -f "$build/alignex5.exe" ] || [ ! -f "$build/alignex5-batch.exe" ] ||
    [ ! -f "$build/alignex5-results.exe" ]; then
    echo "windows_package.sh: no Windows build in $build (make windows)" >&2
    exit 1
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$cache")
fftw=$(sed -n 's/^ALIGNEX_WINDOWS_FFTW:PATH=//p' "$cache")
nettle=$(sed -n 's/^ALIGNEX_WINDOWS_NETTLE:PATH=//p' "$cache")
libzip=$(sed -n 's/^ALIGNEX_WINDOWS_LIBZIP:PATH=//p' "$cache")
zlib=$(sed -n 's/^ALIGNEX_WINDOWS_ZLIB:PATH=//p' "$cache")
unistring=$(sed -n 's/^ALIGNEX_WINDOWS_LIBUNISTRING:PATH=//p' "$cache")
nlopt=$(sed -n 's/^ALIGNEX_WINDOWS_NLOPT:PATH=//p' "$cache")
name="alignex5-$version-windows-x86_64"
stage="$build/package"
zip="$build/$name.zip"

rm -rf "$stage" "$zip"
mkdir -p "$stage/$name"
cp "$build/alignex5.exe" "$build/alignex5-batch.exe" "$build/alignex5-results.exe" "$stage/$name/"
bash tools/notices.sh --nettle "$nettle" --libzip "$libzip" "$zlib" --unistring "$unistring" --nlopt "$nlopt" \
    "$stage/notices" "$version" "$fftw"
# alignex5-results.exe carries uPlot for the pages it writes: uPlot's licence goes with it,
# its last line ended as the others.
sed -e '$a\' web/node_modules/uplot/LICENSE >"$stage/notices/UPLOT-LICENSE.txt"
files=(alignex5.exe alignex5-batch.exe alignex5-results.exe README.txt COPYING.txt SOURCE.txt FFTW-copyright.txt
    FFTW-COPYING.txt NETTLE-copyright.txt NETTLE-COPYING.LESSERv3.txt NETTLE-COPYINGv2.txt JSON-copyright.txt
    LIBZIP-copyright.txt LIBZIP-LICENSE.txt ZLIB-copyright.txt ZLIB-LICENSE.txt
    UNISTRING-copyright.txt UNISTRING-COPYING.LIB.txt UNISTRING-COPYING.txt
    NLOPT-copyright.txt NLOPT-COPYING.txt NLOPT-BOBYQA-COPYRIGHT.txt UPLOT-LICENSE.txt)
# Notepad opens .txt; the links between the pages follow their new names.
manual_text() { sed -e 's/\r$//' -e 's/\(\]([^)#:]*\)\.md\([)#]\)/\1.txt\2/g' -e 's/$/\r/' "$1"; }
manual_text README.md >"$stage/$name/README.txt"
manual=(docs/)
mkdir -p "$stage/$name/docs"
for page in docs/*.md; do
    manual+=("docs/$(basename "$page" .md).txt")
    manual_text "$page" >"$stage/$name/${manual[-1]}"
done
for carried in web/screenshot.png; do
    mkdir -p "$stage/$name/$(dirname "$carried")"
    cp "$carried" "$stage/$name/$carried"
    manual+=("$(dirname "$carried")/" "$carried")
done
# The listener's page, as alignex5-batch.exe writes it into each set: the build made it.
cp "$build/listen.html" "$stage/$name/listen.html"
manual+=(listen.html)
for f in "${files[@]:4}"; do
    sed -e 's/\r$//' -e 's/$/\r/' "$stage/notices/$f" >"$stage/$name/$f"
done

epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
touch -d "@$epoch" "$stage/$name" "${files[@]/#/$stage/$name/}" "${manual[@]/#/$stage/$name/}"
# -X: no owner or extra time fields; zip stores local time, so UTC for the same bytes anywhere.
(cd "$stage" && TZ=UTC zip -X -q "../$name.zip" "$name/" "${files[@]/#/$name/}" "${manual[@]/#/$name/}")
echo "Windows package: $zip"
