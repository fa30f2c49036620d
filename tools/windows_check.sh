#!/usr/bin/env bash
# Builds alignex5.exe and alignex5-batch.exe for Windows x86-64 (make windows) and checks
# under wine that they print and write the same bytes as the native build
# (tools/compare_cross.sh, on the self-test and generated runs in every input coding;
# tools/compare_batch.sh, on a small test with its listener's set and its zip, and a MUSHRA
# set; tools/compare_anchors.sh, on the MUSHRA anchors' taps and samples); then, for
# alignex5.exe, on names that are not ASCII, a
# 300-character name, and outputs that must be refused: one linked to an input, two whose
# names differ only in case (also when a file of one of them exists), one that another
# program holds open.
#
#   windows_check.sh [NATIVE_BUILD [WINDOWS_BUILD [WORK_DIR]]]
#
# NATIVE_BUILD is configured here if it is not yet; only alignex5, alignex5-batch,
# make_cross_inputs, zip_listener_set and make_anchors are built in it. WINDOWS_CMAKE_ARGS are added to the Windows build's configuration. wine runs
# with a prefix of its own in a temporary folder, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

native_build=${1:-build}
windows_build=${2:-build-windows}
work=${3:-$windows_build/windows-compare}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

bash tools/ensure_deps.sh
[ -f "$native_build/CMakeCache.txt" ] || cmake -S . -B "$native_build"
cmake --build "$native_build" -j "$jobs" --target alignex5 alignex5-batch make_cross_inputs zip_listener_set make_anchors

make --no-print-directory windows WINDOWS_BUILD="$windows_build" CMAKE_ARGS="${WINDOWS_CMAKE_ARGS:-}" JOBS="$jobs"
exe="$windows_build/alignex5.exe"
batch_exe="$windows_build/alignex5-batch.exe"

for program in "$exe" "$batch_exe" "$windows_build/make_anchors.exe"; do
    # A PE file for x86-64: "MZ", then at the offset in bytes 60-63 "PE\0\0" and the machine
    # field 0x8664. A host binary in its place would make the comparison pass without showing
    # anything.
    pe=$(od -An -tu4 -j60 -N4 "$program" | tr -d ' ')
    magic=$(od -An -c -N2 "$program" | tr -d ' ')
    signature=$(od -An -tx1 -j"$pe" -N4 "$program" | tr -d ' ')
    machine=$(od -An -tx2 -j$((pe + 4)) -N2 "$program" | tr -d ' ')
    if [ "$magic" != MZ ] || [ "$signature" != 50450000 ] || [ "$machine" != 8664 ]; then
        echo "windows_check: $program is not an x86-64 Windows program ($magic, $signature, machine $machine)" >&2
        exit 1
    fi
    # Runs alone: the only DLLs it imports are Windows' own (no libstdc++, libgcc,
    # winpthread, FFTW or nettle DLL).
    dlls=$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
    echo "$program imports: $(echo $dlls)"
    for dll in $dlls; do
        case $dll in
            kernel32.dll | msvcrt.dll | advapi32.dll | user32.dll | shell32.dll | api-ms-win-*) ;;
            *)
                echo "windows_check: $program needs $dll, which Windows does not have" >&2
                exit 1
                ;;
        esac
    done
done

# 64-bit wine: the loader itself when wine64 is installed beside wine (Debian), else the
# wine64 or wine command. Its prefix is created once, before the runs, so that its set-up
# messages are not taken for the program's.
if [ -x /usr/lib/wine/wine64 ]; then
    wine=/usr/lib/wine/wine64
    export WINELOADER=$wine
elif command -v wine64 >/dev/null 2>&1; then
    wine=wine64
else
    wine=wine
fi
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/alignex-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
echo "== wine prefix $WINEPREFIX"
"$wine" wineboot --init >/dev/null 2>&1 </dev/null || true
wineserver -w
# One wine server for all the runs instead of one started and stopped for each.
wineserver -p

export OTHER_RUNNER="$wine"
echo "== native $native_build/alignex5 against Windows $exe under $wine"
bash tools/compare_cross.sh "$native_build/alignex5" "$exe" "$native_build/make_cross_inputs" "$work"
echo "== native $native_build/alignex5-batch against Windows $batch_exe under $wine"
REFERENCE_ZIP_TOOL="$native_build/zip_listener_set" OTHER_ZIP_TOOL="$windows_build/zip_listener_set.exe" \
    bash tools/compare_batch.sh "$native_build/alignex5-batch" "$batch_exe" "$native_build/make_cross_inputs" "$work/batch"
echo "== native $native_build/make_anchors against Windows $windows_build/make_anchors.exe under $wine"
bash tools/compare_anchors.sh "$native_build/make_anchors" "$windows_build/make_anchors.exe" \
    "$native_build/make_cross_inputs" "$work/anchors"

# Names that are not ASCII must open the right files, and the outputs must take names made
# from them, exactly as on Linux.
names_dir="$work/names"
rm -rf "$names_dir"
mkdir -p "$names_dir/reference" "$names_dir/other"
for side in reference other; do
    cp "$work/inputs/codings/original.wav" "$names_dir/$side/oríginal-音楽.wav"
    cp "$work/inputs/codings/float.wav" "$names_dir/$side/lössy-ü.wav"
done
native_bin=$(realpath "$native_build/alignex5")
exe_bin=$(realpath "$exe")
# wine takes the arguments from the locale's encoding.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
(cd "$names_dir/reference" && "$native_bin" -wav oríginal-音楽.wav lössy-ü.wav >stdout.txt; echo $? >code.txt)
(cd "$names_dir/other" && "$wine" "$exe_bin" -wav oríginal-音楽.wav lössy-ü.wav >stdout.txt; echo $? >code.txt)
if ! diff -r "$names_dir/reference" "$names_dir/other" >/dev/null; then
    echo "windows_check: runs with names that are not ASCII differ:" >&2
    diff -r "$names_dir/reference" "$names_dir/other" | head -20 >&2
    exit 1
fi
[ "$(cat "$names_dir/other/code.txt")" = 0 ] && [ -s "$names_dir/other/lössy-ü.final.wav" ] || {
    echo "windows_check: the run with names that are not ASCII did not write its outputs" >&2
    exit 1
}
echo "same: names that are not ASCII ($(ls "$names_dir/other" | tr '\n' ' '))"

# An output name that is a hard link to an input is refused before anything is written,
# and the input stays as it was.
link_dir="$work/hardlink"
rm -rf "$link_dir"
mkdir -p "$link_dir"
cp "$work/inputs/codings/original.wav" "$link_dir/a.wav"
cp "$work/inputs/codings/int16.wav" "$link_dir/b.wav"
ln "$link_dir/a.wav" "$link_dir/b.raw"
cp "$link_dir/a.wav" "$link_dir/a.copy"
code=0
(cd "$link_dir" && "$wine" "$exe_bin" a.wav b.wav >stdout.txt) || code=$?
if [ "$code" != 61 ] || ! grep -q "Output path b.raw is not available." "$link_dir/stdout.txt" ||
    ! cmp -s "$link_dir/a.wav" "$link_dir/a.copy" || [ -e "$link_dir/a.raw" ]; then
    echo "windows_check: an output name linked to an input was not refused cleanly (exit code $code)" >&2
    cat "$link_dir/stdout.txt" >&2
    exit 1
fi
echo "same: an output name linked to an input is refused with exit code 61, the input unchanged"

# Runs the native build in $1/reference and the Windows build in $1/other on the files each
# holds, with the arguments that follow, and fails unless both print and leave the same
# bytes. The exit code is left in $1/other/code.txt.
same_run() {
    local dir=$1 what=$2 code
    shift 2
    code=0
    (cd "$dir/reference" && "$native_bin" "$@" >stdout.txt) || code=$?
    echo "$code" >"$dir/reference/code.txt"
    code=0
    (cd "$dir/other" && "$wine" "$exe_bin" "$@" >stdout.txt) || code=$?
    echo "$code" >"$dir/other/code.txt"
    if ! diff -r "$dir/reference" "$dir/other" >/dev/null; then
        echo "windows_check: runs with $what differ:" >&2
        diff -r "$dir/reference" "$dir/other" | head -20 >&2
        exit 1
    fi
}

# A 300-character name, not ASCII, whose file name is long enough that its temporary file's
# name is cut, at a byte inside a character: it must work as on Linux, through the long
# form the system needs for paths beyond 260 characters.
long_dir="$work/long"
rm -rf "$long_dir"
folder=$(printf 'ü%.0s' $(seq 110))/$(printf '音%.0s' $(seq 60))
long_name="$folder/x$(printf 'ü%.0s' $(seq 123)).wav"
for side in reference other; do
    mkdir -p "$long_dir/$side/$folder"
    cp "$work/inputs/codings/original.wav" "$long_dir/$side/$long_name"
    cp "$work/inputs/codings/float.wav" "$long_dir/$side/lossy.wav"
done
same_run "$long_dir" "a 300-character name" "$long_name" lossy.wav
[ "$(cat "$long_dir/other/code.txt")" = 0 ] && [ -s "$long_dir/other/${long_name%.wav}.raw" ] || {
    echo "windows_check: the run with a 300-character name did not write its outputs" >&2
    exit 1
}
echo "same: a 300-character name that is not ASCII (${#long_name} characters)"

# Two outputs whose names differ only in case are one file on Windows: refused before
# anything is written, with the same message as on Linux.
case_dir="$work/case"
rm -rf "$case_dir"
for side in reference other; do
    mkdir -p "$case_dir/$side"
    cp "$work/inputs/codings/original.wav" "$case_dir/$side/Take.wav"
    cp "$work/inputs/codings/int16.wav" "$case_dir/$side/take.wav"
done
same_run "$case_dir" "output names that differ only in case" Take.wav take.wav
if [ "$(cat "$case_dir/other/code.txt")" != 61 ] || ! grep -q "differ only in case" "$case_dir/other/stdout.txt" ||
    [ "$(ls "$case_dir/other" | wc -l)" != 4 ]; then
    echo "windows_check: output names that differ only in case were not refused cleanly" >&2
    cat "$case_dir/other/stdout.txt" >&2
    exit 1
fi
echo "same: output names that differ only in case are refused with exit code 61, nothing written"

# The same when a file of one of the names exists already, which on Windows both names lead
# to: the message still says why.
for side in reference other; do
    rm -f "$case_dir/$side"/*.txt
    printf 'earlier' >"$case_dir/$side/take.final.wav"
done
same_run "$case_dir" "output names that differ only in case, one of them there" -wav take.wav Take.wav
if [ "$(cat "$case_dir/other/code.txt")" != 61 ] || ! grep -q "differ only in case" "$case_dir/other/stdout.txt" ||
    [ "$(cat "$case_dir/other/take.final.wav")" != earlier ] || [ "$(ls "$case_dir/other" | wc -l)" != 5 ]; then
    echo "windows_check: output names that differ only in case, one of them there, were not refused cleanly" >&2
    cat "$case_dir/other/stdout.txt" >&2
    exit 1
fi
echo "same: output names that differ only in case are refused so, whichever outputs exist"

# An output that another program holds open (a player with the last run's output) cannot be
# replaced on Windows: the run is refused before anything is written, and goes through once
# the file is let go.
hold_exe="$windows_build/windows_hold_open.exe"
x86_64-w64-mingw32-g++-win32 -std=c++17 -O2 -Wall -Wextra -Werror -static -o "$hold_exe" tools/windows_hold_open.cpp
hold_bin=$(realpath "$hold_exe")
held_dir="$work/held"
rm -rf "$held_dir"
mkdir -p "$held_dir"
cp "$work/inputs/codings/original.wav" "$held_dir/a.wav"
cp "$work/inputs/codings/int16.wav" "$held_dir/b.wav"
printf 'earlier' >"$held_dir/b.raw"
cp "$held_dir/b.raw" "$work/held.earlier"
(cd "$held_dir" && exec "$wine" "$hold_bin" b.raw release >held.txt 2>&1) &
hold_pid=$!
for _ in $(seq 600); do
    grep -q '^held' "$held_dir/held.txt" 2>/dev/null && break
    sleep 0.1
done
code=0
(cd "$held_dir" && "$wine" "$exe_bin" a.wav b.wav >stdout.txt) || code=$?
touch "$held_dir/release"
hold_code=0
wait "$hold_pid" || hold_code=$?
left=$(cd "$held_dir" && ls | tr '\n' ' ')
if [ "$hold_code" != 0 ] || [ "$code" != 61 ] || ! grep -q "Output path b.raw is not available." "$held_dir/stdout.txt" ||
    ! cmp -s "$held_dir/b.raw" "$work/held.earlier" || [ "$left" != "a.wav b.raw b.wav held.txt release stdout.txt " ]; then
    echo "windows_check: an output held open by another program was not refused cleanly" \
        "(exit code $code, holder $hold_code, left: $left)" >&2
    cat "$held_dir/held.txt" "$held_dir/stdout.txt" >&2
    exit 1
fi
code=0
(cd "$held_dir" && "$wine" "$exe_bin" a.wav b.wav >stdout.txt) || code=$?
if [ "$code" != 0 ] || cmp -s "$held_dir/b.raw" "$work/held.earlier"; then
    echo "windows_check: the output let go was not written (exit code $code)" >&2
    exit 1
fi
echo "same: an output held open by another program is refused with exit code 61, nothing written"
