#!/usr/bin/env bash
# Runs two builds of make_anchors and fails on any difference in what they print or write:
# the length and digest of both anchors' taps at every rate alignex5 takes (2000 to
# 192000 Hz), and the anchors of 16-bit outputs at rates from 8000 to 192000 Hz, one of them
# loud enough that its anchors clip. The filter is designed and applied with + - * / and
# sqrt alone, so that the bytes are the same on every target.
#
#   compare_anchors.sh REFERENCE_TOOL OTHER_TOOL INPUTS_TOOL WORK_DIR
#
# INPUTS_TOOL is a native make_cross_inputs, whose anchors/ folder holds the files. OTHER_RUNNER
# prefixes OTHER_TOOL, as in tools/compare_cross.sh.
set -euo pipefail

if [ $# -ne 4 ]; then
    echo "usage: compare_anchors.sh REFERENCE_TOOL OTHER_TOOL INPUTS_TOOL WORK_DIR" >&2
    exit 2
fi
ref_bin=$(realpath "$1")
other_bin=$(realpath "$2")
inputs_tool=$(realpath "$3")
work=$4
read -r -a other_runner <<<"${OTHER_RUNNER-qemu-aarch64 -L /usr/aarch64-linux-gnu}"
fail() {
    echo "compare_anchors: $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work/inputs" "$work/reference" "$work/other"
work=$(realpath "$work")
"$inputs_tool" "$work/inputs"

"$ref_bin" --taps 2000 192000 >"$work/reference/taps.txt"
"${other_runner[@]}" "$other_bin" --taps 2000 192000 >"$work/other/taps.txt"
cmp -s "$work/reference/taps.txt" "$work/other/taps.txt" || {
    diff "$work/reference/taps.txt" "$work/other/taps.txt" | head -10 >&2 || true
    fail "the taps differ"
}
[ "$(wc -l <"$work/reference/taps.txt")" = 190001 ] || fail "the taps are not given for every rate from 2000 to 192000 Hz"
grep -qx '44100 anchor3.5 241 [0-9a-f]\{16\} anchor7 121 [0-9a-f]\{16\}' "$work/reference/taps.txt" ||
    fail "the 44100 Hz taps are not of the designs' lengths: $(grep '^44100 ' "$work/reference/taps.txt")"
echo "same: the taps of both anchors at each of the 190001 rates from 2000 to 192000 Hz"

files=0
for input in "$work/inputs/anchors"/*.wav; do
    name=$(basename "$input" .wav)
    # A path from the folder each runs in: the same on every system.
    (cd "$work/reference" && "$ref_bin" "../inputs/anchors/$name.wav" "$name" >"$name.txt")
    (cd "$work/other" && "${other_runner[@]}" "$other_bin" "../inputs/anchors/$name.wav" "$name" >"$name.txt")
    files=$((files + 1))
done
diff -r "$work/reference" "$work/other" >"$work/diff.txt" 2>&1 || {
    head -20 "$work/diff.txt" >&2
    fail "the anchors differ"
}
anchors=$(cd "$work/reference" && ls ./*.anchor*.wav | wc -l)
[ "$anchors" -ge 16 ] || fail "only $anchors anchors were written of $files files"
grep -q '[1-9][0-9]* clips' "$work/reference/loud.txt" || fail "the loud file's anchors do not clip: $(cat "$work/reference/loud.txt")"
grep -qx 'anchor7: left out at 8000 Hz' "$work/reference/rate8000.txt" || fail "8000 Hz took a 7 kHz anchor"
echo "same: $anchors anchors of $files files ($(tr '\n' ' ' <"$work/reference/loud.txt" | sed 's/ $//'))"
