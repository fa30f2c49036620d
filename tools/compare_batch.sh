#!/usr/bin/env bash
# Runs two builds of alignex5-batch on the same small test and fails on any difference in
# what they print, how they exit or the bytes of any file they write in OUTDIR: the logs,
# the outputs, results.json, results.csv, SHA256SUMS, key.csv, the listener's set and its
# zip. Then checks what both could get wrong alike: the listener's order is the one the seed gives
# (the golden orders of tests/batch/blind_test.cpp), the date is SOURCE_DATE_EPOCH's, the
# sums are those of the files, and a second batch into the same OUTDIR gives the same bytes.
# Then a MUSHRA set (--method mushra), whose anchors each build makes from the aligned
# originals with its own arithmetic: a 44.1 kHz sample, an 11025 Hz one that takes no 7 kHz
# anchor and a loud one whose anchors clip. Last, sample names that differ only in case are
# refused with --blind by both, in the same words (each build's own libunistring compares
# them).
#
#   compare_batch.sh REFERENCE_BATCH OTHER_BATCH INPUTS_TOOL WORK_DIR
#
# INPUTS_TOOL is a native make_cross_inputs, whose files make the samples. OTHER_RUNNER
# prefixes OTHER_BATCH, as in tools/compare_cross.sh; BATCH_JOBS is -j for both (default 3). Both run in a folder of their own with
# the same relative TESTDIR and OUTDIR, so that the paths the batch writes are the same.
# REFERENCE_ZIP_TOOL and OTHER_ZIP_TOOL, each build's zip_listener_set, zip the listener's
# set with each build (OTHER_RUNNER prefixes the second).
set -euo pipefail

if [ $# -ne 4 ]; then
    echo "usage: compare_batch.sh REFERENCE_BATCH OTHER_BATCH INPUTS_TOOL WORK_DIR" >&2
    exit 2
fi
ref_bin=$(realpath "$1")
other_bin=$(realpath "$2")
inputs_tool=$(realpath "$3")
work=$4
read -r -a other_runner <<<"${OTHER_RUNNER-qemu-aarch64 -L /usr/aarch64-linux-gnu}"
fail() {
    echo "compare_batch: $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work/inputs"
work=$(realpath "$work")
"$inputs_tool" "$work/inputs"

# Three samples of four conditions: song1 and song2 align; song3's opus.wav is no WAV file,
# so that sample fails and the others go on. song1 also holds a file that is skipped.
labels=(aac mp3 opus vorbis)
make_test() {
    local t=$1/tests c=$work/inputs/codings
    mkdir -p "$t/song1" "$t/song2" "$t/song3"
    cp "$c/original.wav" "$t/song1/original.wav"
    cp "$c/int16.wav" "$t/song1/aac.wav"
    cp "$c/int32.wav" "$t/song1/mp3.wav"
    cp "$c/float.wav" "$t/song1/opus.wav"
    cp "$c/extfloat.wav" "$t/song1/vorbis.wav"
    printf 'notes on song1\n' >"$t/song1/notes.txt"
    cp "$c/original.wav" "$t/song2/original.wav"
    cp "$c/extint32.wav" "$t/song2/aac.wav"
    cp "$c/extint16.wav" "$t/song2/mp3.wav"
    cp "$c/int16.wav" "$t/song2/opus.wav"
    cp "$c/float.wav" "$t/song2/vorbis.wav"
    cp "$c/original.wav" "$t/song3/original.wav"
    cp "$c/int32.wav" "$t/song3/aac.wav"
    cp "$c/int16.wav" "$t/song3/mp3.wav"
    printf 'not a WAV file\n' >"$t/song3/opus.wav"
    cp "$c/extint16.wav" "$t/song3/vorbis.wav"
}

# SOURCE_DATE_EPOCH fixes the date results.json gives (src/batch/results.cpp).
epoch=1700000000
date=2023-11-14T22:13:20Z
args=(-q -j "${BATCH_JOBS:-3}" --blind=42 --hidden-reference tests out)
run_side() {
    local dir=$1 code=0
    shift
    (cd "$dir" && SOURCE_DATE_EPOCH=$epoch "$@" "${args[@]}" >stdout.txt 2>stderr.txt </dev/null) || code=$?
    echo "$code" >"$dir/code.txt"
}
for side in reference other; do
    mkdir -p "$work/$side"
    make_test "$work/$side"
done
run_side "$work/reference" "$ref_bin"
run_side "$work/other" "${other_runner[@]}" "$other_bin"

ref=$work/reference
other=$work/other
# The batch names what it skips by TESTDIR joined with the sample and the file, in the
# system's own form: Windows joins with '\'. The one difference that is a path's form, not a
# fault; it is taken out here and nowhere else.
sed '/^alignex5-batch: skipped /s|\\|/|g' "$other/stderr.txt" >"$other/stderr.forms.txt"
cmp -s "$ref/stderr.txt" "$other/stderr.forms.txt" || {
    diff "$ref/stderr.txt" "$other/stderr.txt" >&2 || true
    fail "stderr differs beyond the form of paths"
}
if ! cmp -s "$ref/stderr.txt" "$other/stderr.txt"; then
    echo "stderr: the same once '\\' is read as '/' in the paths of skipped files:"
    diff "$ref/stderr.txt" "$other/stderr.txt" | sed -n 's/^[<>] /    /p' || true
fi
grep -qx "alignex5-batch: skipped tests/song1/notes.txt" "$ref/stderr.txt" ||
    fail "the reference did not name the skipped file: $(cat "$ref/stderr.txt")"
for f in code.txt stdout.txt; do
    cmp -s "$ref/$f" "$other/$f" || {
        diff "$ref/$f" "$other/$f" >&2 || true
        fail "$f differs"
    }
done
[ "$(cat "$ref/code.txt")" = 1 ] || fail "the batch exited with $(cat "$ref/code.txt"), not 1 (one sample fails)"
grep -q "^  song3: exit " "$ref/stdout.txt" || fail "stdout does not name song3's failure"

diff -r "$ref/out" "$other/out" >"$work/out.diff" 2>&1 || {
    head -20 "$work/out.diff" >&2
    fail "the OUTDIRs differ"
}
files=$(cd "$ref/out" && find . -type f | wc -l)

# What both builds could get wrong alike.
out=$ref/out
grep -qF "\"date\": \"$date\"" "$out/results.json" || fail "results.json does not give the date $date"
(cd "$out" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the files of OUTDIR"
(cd "$out/listener" && sha256sum --quiet -c SHA256SUMS) || fail "listener/SHA256SUMS does not match the files"
[ -s "$out/song3/alignex5.log" ] && [ "$(ls "$out/song3")" = alignex5.log ] ||
    fail "the failing sample left more than its log: $(ls "$out/song3")"
[ ! -e "$out/listener/song3" ] || fail "the failing sample is in the listener's set"
# neutral_order(42, "song1", 5) = {3, 2, 0, 1, 4}, (42, "song2", 5) = {2, 3, 4, 0, 1}: item k
# is the k-th compare file, and item 4 the hidden reference.
golden_label() {
    [ "$1" = 4 ] && echo "hidden reference" || echo "${labels[$1]}"
}
expected="sample,name,label,source"
for entry in "song1 3 2 0 1 4" "song2 2 3 4 0 1"; do
    read -r -a e <<<"$entry"
    n=0
    for item in "${e[@]:1}"; do
        name=$(printf "\\x$(printf %x $((65 + n)))").wav
        label=$(golden_label "$item")
        file=original.wav
        [ "$item" = 4 ] || file="${labels[$item]}.wav"
        expected+=$'\n'"${e[0]},$name,$label,../../tests/${e[0]}/$file"
        output=original.final.wav
        [ "$item" = 4 ] || output="${labels[$item]}.final.wav"
        cmp -s "$out/listener/${e[0]}/$name" "$out/${e[0]}/$output" ||
            fail "listener/${e[0]}/$name is not ${e[0]}/$output"
        n=$((n + 1))
    done
done
[ "$(cat "$out/key.csv")" = "$expected" ] || {
    diff <(echo "$expected") "$out/key.csv" >&2 || true
    fail "key.csv is not in the golden order of seed 42"
}
echo "same: alignex5-batch on 3 samples (one failing), $files files in OUTDIR, stdout, exit code $(cat "$ref/code.txt");" \
    "key.csv in the golden order of seed 42"

# The listener's set as one zip: the batch's listener.zip where it writes one, and what
# each build's zip_listener_set (REFERENCE_ZIP_TOOL, OTHER_ZIP_TOOL, when given) makes of
# the same set, which must be the same bytes. Each holds every file of the set in byte
# order under listener/, each the file's bytes, as Info-ZIP's unzip reads them.
(cd "$out/listener" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >"$work/set-names.txt"
check_set_zip() {
    local zip=$1 listed name
    listed=$(unzip -Z1 "$zip") || fail "unzip cannot list $zip"
    [ "$listed" = "$(sed 's|^|listener/|' "$work/set-names.txt")" ] ||
        fail "$zip does not hold the set's files in byte order: $(echo $listed)"
    while IFS= read -r name; do
        unzip -p "$zip" "listener/$name" | cmp -s - "$out/listener/$name" || fail "listener/$name in $zip is not the file"
    done <"$work/set-names.txt"
}
if [ -f "$out/listener.zip" ]; then
    check_set_zip "$out/listener.zip"
    echo "same: listener.zip, the set's $(wc -l <"$work/set-names.txt") files in byte order"
fi
if [ -n "${REFERENCE_ZIP_TOOL:-}" ] && [ -n "${OTHER_ZIP_TOOL:-}" ]; then
    ref_zip_tool=$(realpath "$REFERENCE_ZIP_TOOL")
    other_zip_tool=$(realpath "$OTHER_ZIP_TOOL")
    (cd "$ref" && "$ref_zip_tool" set.zip out/listener <"$work/set-names.txt") || fail "the reference could not zip the set"
    (cd "$other" && "${other_runner[@]}" "$other_zip_tool" set.zip out/listener <"$work/set-names.txt") ||
        fail "the other build could not zip the set"
    cmp -s "$ref/set.zip" "$other/set.zip" || fail "the zips of the listener's set differ"
    check_set_zip "$ref/set.zip"
    echo "same: the zip of the listener's set, $(wc -c <"$ref/set.zip") bytes"
fi

# A second batch into the same OUTDIR replaces every file of the first with the same bytes
# and leaves nothing else.
cp -a "$other/out" "$work/first-out"
run_side "$other" "${other_runner[@]}" "$other_bin"
cmp -s "$ref/code.txt" "$other/code.txt" || fail "the second batch exited with $(cat "$other/code.txt")"
diff -r "$work/first-out" "$other/out" >"$work/rerun.diff" 2>&1 || {
    head -20 "$work/rerun.diff" >&2
    fail "a second batch into the same OUTDIR wrote other files or bytes"
}
echo "same: a second batch into the same OUTDIR"

# A MUSHRA set: every byte of OUTDIR the same, the anchors among them. Then what both could
# get wrong alike: each neutral name holds what the key says, the 11025 Hz sample has no
# 7 kHz anchor and says why, and the loud sample's clips are its warnings.
make_mushra_test() {
    local t=$1/mushra-tests c=$work/inputs/codings
    mkdir -p "$t/song1" "$t/phone" "$t/loud"
    cp "$c/original.wav" "$t/song1/original.wav"
    cp "$c/int16.wav" "$t/song1/aac.wav"
    cp "$c/int32.wav" "$t/song1/mp3.wav"
    cp "$c/float.wav" "$t/song1/opus.wav"
    cp "$c/extint16.wav" "$t/song1/vorbis.wav"
    cp "$work/inputs/mushra-phone"/*.wav "$t/phone/"
    cp "$work/inputs/mushra-loud"/*.wav "$t/loud/"
}
mushra_side() {
    local dir=$1 code=0
    shift
    (cd "$dir" && SOURCE_DATE_EPOCH=$epoch "$@" -q -j "${BATCH_JOBS:-3}" --blind=42 --method mushra mushra-tests \
        mushra-out >mushra-stdout.txt 2>mushra-stderr.txt </dev/null) || code=$?
    echo "$code" >"$dir/mushra-code.txt"
}
for side in reference other; do
    make_mushra_test "$work/$side"
done
mushra_side "$ref" "$ref_bin"
mushra_side "$other" "${other_runner[@]}" "$other_bin"
for f in mushra-code.txt mushra-stdout.txt mushra-stderr.txt; do
    cmp -s "$ref/$f" "$other/$f" || {
        diff "$ref/$f" "$other/$f" >&2 || true
        fail "with --method mushra, $f differs"
    }
done
[ "$(cat "$ref/mushra-code.txt")" = 0 ] || fail "the MUSHRA batch exited with $(cat "$ref/mushra-code.txt"): $(cat "$ref/mushra-stderr.txt")"
diff -r "$ref/mushra-out" "$other/mushra-out" >"$work/mushra.diff" 2>&1 || {
    head -20 "$work/mushra.diff" >&2
    fail "the OUTDIRs of the MUSHRA set differ"
}
mout=$ref/mushra-out
(cd "$mout" && sha256sum --quiet -c SHA256SUMS) || fail "the MUSHRA set's SHA256SUMS does not match its files"
(cd "$mout/listener" && sha256sum --quiet -c SHA256SUMS) || fail "the MUSHRA set's listener/SHA256SUMS does not match"
grep -q '"method": "mushra"' "$mout/listener/test.json" || fail "test.json does not say mushra"
anchors=0
while IFS=, read -r sample name label source; do
    [ "$sample" = sample ] && continue
    case $label in
        "hidden reference") kept=original.final.wav ;;
        *) kept="$label.final.wav" ;;
    esac
    cmp -s "$mout/listener/$sample/$name" "$mout/$sample/$kept" ||
        fail "the MUSHRA set's listener/$sample/$name is not $sample/$kept ($label)"
    case $label in anchor*) anchors=$((anchors + 1)) ;; esac
done <"$mout/key.csv"
[ "$anchors" = 5 ] || fail "the MUSHRA set holds $anchors anchors, not 5 (none of 7 kHz at 11025 Hz)"
! grep -q '^phone,.*,anchor7,' "$mout/key.csv" || fail "the 11025 Hz sample has a 7 kHz anchor"
grep -q '^  phone: anchor7 left out: at 11025 Hz' "$ref/mushra-stdout.txt" ||
    fail "the summary does not say why phone has no 7 kHz anchor: $(cat "$ref/mushra-stdout.txt")"
clipped=$(grep -c '^  loud: Clipped [0-9]* times: the low-pass overshoots' "$ref/mushra-stdout.txt" || true)
[ "$clipped" = 2 ] || fail "the loud sample's anchors clipped in $clipped, not 2: $(cat "$ref/mushra-stdout.txt")"
echo "same: a MUSHRA set of 3 samples, $(cd "$mout" && find . -type f | wc -l) files in OUTDIR, $anchors anchors" \
    "(their clips in the loud sample: $(grep -o 'Clipped [0-9]* times' "$ref/mushra-stdout.txt" | tr '\n' ' '| sed 's/ $//'))"

# Sample names that one folder holds where case is ignored: both builds refuse them alike
# with --blind, before anything is written. ASCII names: the Windows batch builds its paths
# from names in the ANSI code page, so it does not yet take names that are not ASCII from
# TESTDIR; tests/batch/errors_test.cpp covers those on the build machine.
twin_names=(Song song MIX Mix)
for side in reference other; do
    for name in "${twin_names[@]}"; do
        mkdir -p "$work/$side/twins/$name"
        cp "$work/inputs/codings/original.wav" "$work/$side/twins/$name/original.wav"
        cp "$work/inputs/codings/int16.wav" "$work/$side/twins/$name/aac.wav"
    done
done
twins_side() {
    local dir=$1 code=0
    shift
    (cd "$dir" && "$@" -q --blind=42 twins twins-out >twins-stdout.txt 2>twins-stderr.txt </dev/null) || code=$?
    echo "$code" >"$dir/twins-code.txt"
}
twins_side "$ref" "$ref_bin"
twins_side "$other" "${other_runner[@]}" "$other_bin"
for f in twins-code.txt twins-stdout.txt twins-stderr.txt; do
    cmp -s "$ref/$f" "$other/$f" || {
        diff "$ref/$f" "$other/$f" >&2 || true
        fail "with sample names that differ only in case, $f differs"
    }
done
[ "$(cat "$ref/twins-code.txt")" = 2 ] && [ ! -e "$ref/twins-out" ] && [ ! -e "$other/twins-out" ] ||
    fail "sample names that differ only in case were not refused before anything was written"
[ "$(grep -c 'only in case or Unicode normalisation' "$ref/twins-stderr.txt")" = 2 ] ||
    fail "not one error for each pair of twin names: $(cat "$ref/twins-stderr.txt")"
echo "same: sample names that differ only in case refused, $(grep -c . "$ref/twins-stderr.txt") lines on stderr"
