#!/usr/bin/env bash
# Runs two builds of alignex5 on the same inputs and fails on any difference in what they
# print, how they exit or the bytes of any file they write. The outputs are compared byte
# for byte because that is the program's contract on every machine.
#
#   compare_cross.sh REFERENCE_BIN OTHER_BIN INPUTS_TOOL WORK_DIR
#
# INPUTS_TOOL is a native make_cross_inputs; its files are copied into a fresh folder for
# each build and each run, since the outputs are written next to the inputs. OTHER_RUNNER
# (default: qemu-aarch64 -L /usr/aarch64-linux-gnu) prefixes OTHER_BIN; set it empty for a
# second native build.
set -euo pipefail

if [ $# -ne 4 ]; then
    echo "usage: compare_cross.sh REFERENCE_BIN OTHER_BIN INPUTS_TOOL WORK_DIR" >&2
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

# One run a line: the input set (or "none"), then the arguments. Options are given before
# the file names; "FILES" stands for the set's original followed by its compare files.
runs=(
    "none -test"
    "none -test -nosse"
    "none -test -flat"
    "none -test -flat -nosse"
    "none lone-argument.wav"
)
for set in codings loud; do
    for sse in "" "-nosse"; do
        for wav in "" "-wav"; do
            for diff in "" "-diff"; do
                runs+=("$set $sse $wav $diff FILES")
            done
        done
    done
done
# -clip changes float inputs only; the loud set has values beyond full scale.
for sse in "" "-nosse"; do
    for wav in "" "-wav"; do
        for diff in "" "-diff"; do
            runs+=("loud -clip $sse $wav $diff FILES")
        done
    done
done
runs+=(
    "codings -clip FILES"
    "codings -flat -wav FILES"
    "codings -flat -nosse -diff FILES"
    "rate48 FILES"
    "rate48 -wav -nosse FILES"
    "rate48 -diff -wav FILES"
    "rate48 -flat FILES"
    "nonfinite FILES"
    "nonfinite -nosse -wav FILES"
    "nonfinite -clip -diff FILES"
)

# Runs one build in DIR with the arguments; leaves stdout, stderr and the exit code there.
run_build() {
    local dir=$1
    shift
    local rc=0
    (cd "$dir" && "$@" >stdout.txt 2>stderr.txt </dev/null) || rc=$?
    echo "$rc" >"$dir/exit_code.txt"
}

failures=0
clipped_runs=0
outputs_compared=0
n=0
for run in "${runs[@]}"; do
    n=$((n + 1))
    read -r -a words <<<"$run"
    set_name=${words[0]}
    args=()
    for w in "${words[@]:1}"; do
        if [ "$w" = FILES ]; then
            args+=(original.wav)
            for f in "$work/inputs/$set_name"/*.wav; do
                [ "$(basename "$f")" = original.wav ] || args+=("$(basename "$f")")
            done
        else
            args+=("$w")
        fi
    done
    run_dir="$work/run$(printf %02d "$n")"
    for side in reference other; do
        mkdir -p "$run_dir/$side"
        [ "$set_name" = none ] || cp "$work/inputs/$set_name"/*.wav "$run_dir/$side/"
    done
    run_build "$run_dir/reference" "$ref_bin" "${args[@]}"
    run_build "$run_dir/other" "${other_runner[@]}" "$other_bin" "${args[@]}"

    label="run $n ($set_name: ${args[*]})"
    problems=()
    ref_rc=$(cat "$run_dir/reference/exit_code.txt")
    other_rc=$(cat "$run_dir/other/exit_code.txt")
    [ "$ref_rc" = "$other_rc" ] || problems+=("exit codes differ: reference $ref_rc, other $other_rc")
    # A run that should succeed must succeed, or the comparison would pass on two failures.
    [ "$ref_rc" = 0 ] || problems+=("the reference build exited with $ref_rc")
    [ -s "$run_dir/reference/stdout.txt" ] || problems+=("the reference build printed nothing")
    if ! cmp -s "$run_dir/reference/stdout.txt" "$run_dir/other/stdout.txt"; then
        problems+=("stdout differs:")
        # diff exits 1 on a difference, which must not stop the script here.
        problems+=("$(diff "$run_dir/reference/stdout.txt" "$run_dir/other/stdout.txt" | head -20 | cat -A || true)")
    fi
    cmp -s "$run_dir/reference/stderr.txt" "$run_dir/other/stderr.txt" || problems+=("stderr differs")
    ref_files=$(cd "$run_dir/reference" && ls)
    other_files=$(cd "$run_dir/other" && ls)
    [ "$ref_files" = "$other_files" ] || problems+=("the builds wrote different files: reference [$(echo $ref_files)], other [$(echo $other_files)]")
    outputs=0
    for f in $ref_files; do
        case $f in
            *.raw | *.final.wav)
                outputs=$((outputs + 1))
                if [ -f "$run_dir/other/$f" ] && ! cmp "$run_dir/reference/$f" "$run_dir/other/$f" >"$run_dir/cmp.txt" 2>&1; then
                    problems+=("output $f differs: $(cat "$run_dir/cmp.txt")")
                fi
                ;;
        esac
    done
    # Every input of a set run gives one output; none for the self-test.
    expected=0
    [ "$set_name" = none ] || expected=$(ls "$work/inputs/$set_name"/*.wav | wc -l)
    [ "$outputs" -eq "$expected" ] || problems+=("the reference build wrote $outputs outputs, expected $expected")
    outputs_compared=$((outputs_compared + outputs))
    grep -q "Clipped" "$run_dir/reference/stdout.txt" && clipped_runs=$((clipped_runs + 1))

    if [ ${#problems[@]} -eq 0 ]; then
        echo "same: $label, $outputs output files"
    else
        failures=$((failures + 1))
        echo "DIFFERENT: $label (files in $run_dir)"
        printf '    %s\n' "${problems[@]}"
    fi
done

echo "compared ${#runs[@]} runs ($outputs_compared output files, $clipped_runs runs with clipping): $((${#runs[@]} - failures)) same, $failures different"
if [ "$clipped_runs" -eq 0 ]; then
    echo "no run clipped: the inputs no longer cover clipping" >&2
    exit 1
fi
[ "$failures" -eq 0 ]
