#!/usr/bin/env bash
# Runs two builds of alignex5 twice into the same folder under several umasks and fails
# unless every run succeeds and both builds give their outputs the same permission bits:
# 0666 less the umask for a new output, and the bits of the output it replaces otherwise
# (one output is given bits of its own before the second run). A build that takes the mode
# from a umask its platform does not report truly writes outputs that its next run cannot
# replace.
#
#   compare_modes.sh REFERENCE_BIN OTHER_BIN INPUTS_TOOL WORK_DIR
#
# INPUTS_TOOL is a native make_cross_inputs; its codings set is copied into a fresh folder for
# each build and case. OTHER_RUNNER prefixes OTHER_BIN, as in tools/compare_cross.sh.
set -euo pipefail

if [ $# -ne 4 ]; then
    echo "usage: compare_modes.sh REFERENCE_BIN OTHER_BIN INPUTS_TOOL WORK_DIR" >&2
    exit 2
fi
ref_bin=$(realpath "$1")
other_bin=$(realpath "$2")
inputs_tool=$(realpath "$3")
work=$4
read -r -a other_runner <<<"${OTHER_RUNNER-qemu-aarch64 -L /usr/aarch64-linux-gnu}"

rm -rf "$work"
mkdir -p "$work/inputs"
work=$(realpath "$work")
"$inputs_tool" "$work/inputs"
set_dir=$work/inputs/codings
inputs=(original.wav)
for f in "$set_dir"/*.wav; do
    [ "$(basename "$f")" = original.wav ] || inputs+=("$(basename "$f")")
done

# One case a line: the umask of both runs, then the options. The bits 604 given to one
# output before the second run are no umask's of these.
cases=(
    "022"
    "077 -wav"
    "027 -wav -nosse"
    "002 -diff"
)
kept_bits=604

# The permission bits and names of what is in DIR besides the inputs, one file a line.
written() {
    (cd "$1" && for f in *; do
        case " ${inputs[*]} " in *" $f "*) continue ;; esac
        stat -c '%a %n' -- "$f"
    done)
}

failures=0
n=0
for case_line in "${cases[@]}"; do
    n=$((n + 1))
    read -r -a words <<<"$case_line"
    mask=${words[0]}
    options=("${words[@]:1}")
    new_bits=$(printf %o $((0666 & ~0$mask)))
    label="case $n (umask $mask: $(echo "${options[@]}" "${inputs[@]}"))"
    problems=()
    for side in reference other; do
        dir=$work/case$n/$side
        mkdir -p "$dir/folder"
        cp "$set_dir"/*.wav "$dir/folder/"
        if [ $side = reference ]; then program=("$ref_bin"); else program=("${other_runner[@]}" "$other_bin"); fi
        for run in 1 2; do
            rc=0
            (umask "$mask" && cd "$dir/folder" && "${program[@]}" "${options[@]}" "${inputs[@]}" \
                >"$dir/stdout$run.txt" 2>"$dir/stderr$run.txt" </dev/null) || rc=$?
            [ "$rc" = 0 ] || problems+=("$side: run $run exited with $rc: $(tail -n 1 "$dir/stdout$run.txt")")
            written "$dir/folder" >"$dir/modes$run.txt"
            if [ $run = 1 ]; then
                first=$(sed -n '1s/^[0-7]* //p' "$dir/modes1.txt")
                [ -n "$first" ] && chmod "$kept_bits" "$dir/folder/$first"
            fi
        done
    done
    ref=$work/case$n/reference
    other=$work/case$n/other
    # What the reference must have written: an output of each input, new ones 0666 less the
    # umask, and the one given its own bits still with them after the second run.
    [ "$(wc -l <"$ref/modes1.txt")" -eq ${#inputs[@]} ] ||
        problems+=("the reference wrote $(wc -l <"$ref/modes1.txt") files, expected ${#inputs[@]}")
    bad=$(grep -v "^$new_bits " "$ref/modes1.txt" || true)
    [ -z "$bad" ] || problems+=("the reference's new outputs are not $new_bits: $(echo $bad)")
    first=$(sed -n '1s/^[0-7]* //p' "$ref/modes1.txt")
    expected_second=$(sed "1s/^[0-7]* /$kept_bits /" "$ref/modes1.txt")
    [ "$(cat "$ref/modes2.txt")" = "$expected_second" ] ||
        problems+=("the reference's second run did not keep the outputs' bits ($first $kept_bits): $(echo $(cat "$ref/modes2.txt"))")
    for run in 1 2; do
        cmp -s "$ref/modes$run.txt" "$other/modes$run.txt" ||
            problems+=("after run $run: reference [$(echo $(cat "$ref/modes$run.txt"))], other [$(echo $(cat "$other/modes$run.txt"))]")
    done
    if [ ${#problems[@]} -eq 0 ]; then
        echo "same: $label, outputs $new_bits, $first kept at $kept_bits"
    else
        failures=$((failures + 1))
        echo "DIFFERENT: $label (files in $work/case$n)"
        printf '    %s\n' "${problems[@]}"
    fi
done

echo "compared ${#cases[@]} cases of two runs each: $((${#cases[@]} - failures)) same, $failures different"
[ "$failures" -eq 0 ]
