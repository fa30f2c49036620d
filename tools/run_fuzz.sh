#!/usr/bin/env bash
# Runs every fuzz harness built in BUILD for SECONDS seconds each, from fresh seeds plus
# the corpus kept by earlier runs in BUILD/fuzz-work. Exits non-zero when any harness
# reports a crash, a leak, a sanitizer error, a timeout, running out of memory or, for
# the differential ones, a difference between a fast path and its plain twin; the input
# that did it is left in BUILD/fuzz-work/artifacts/HARNESS/.
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: run_fuzz.sh BUILD SECONDS" >&2
    exit 2
fi
build=$1
seconds=$2
work=$(cd "$build" && pwd)/fuzz-work

rm -rf "$work/seeds"
mkdir -p "$work"
"$build/make_fuzz_seeds" "$work/seeds" || exit 1

# The harnesses write every input to a file under TMPDIR: in memory where the system has
# /dev/shm, many times faster than a disk. One that times out is ended without removing
# its directory, so they all go into one that is removed at the end.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    TMPDIR=$(mktemp -d /dev/shm/alignex-fuzz.XXXXXX)
else
    TMPDIR=$work/tmp
    rm -rf "$TMPDIR"
    mkdir -p "$TMPDIR"
fi
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

# Leak checking on, whatever the caller's environment says; sanitizer reports end the run.
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Header inputs are small; a whole run needs its fill to get past intake, so larger parts
# add little but time. The differential harnesses read compact descriptions: a few events
# or raw values say all there is to say.
harnesses=(wav_header_fuzz whole_run_fuzz search_diff_fuzz decoder_diff_fuzz writer_diff_fuzz)
declare -A max_len=([wav_header_fuzz]=4096 [whole_run_fuzz]=65536 [search_diff_fuzz]=256 [decoder_diff_fuzz]=512
    [writer_diff_fuzz]=512)
declare -A seeds=([wav_header_fuzz]=wav_header [whole_run_fuzz]=whole_run [search_diff_fuzz]=search_diff
    [decoder_diff_fuzz]=decoder_diff [writer_diff_fuzz]=writer_diff)
# The search harness runs the plain schedule, which on a long window that matches nowhere
# takes seconds under the sanitizers.
declare -A timeout=([wav_header_fuzz]=10 [whole_run_fuzz]=10 [search_diff_fuzz]=120 [decoder_diff_fuzz]=10
    [writer_diff_fuzz]=10)
# A description's events come after a fixed header: inputs of any length up to the limit
# from the start, rather than lengths that grow slowly from the seeds'.
declare -A length_control=([wav_header_fuzz]=100 [whole_run_fuzz]=100 [search_diff_fuzz]=0 [decoder_diff_fuzz]=0
    [writer_diff_fuzz]=0)

failed=()
for harness in "${harnesses[@]}"; do
    corpus=$work/corpus/$harness
    artifacts=$work/artifacts/$harness
    mkdir -p "$corpus" "$artifacts"
    echo "== $harness for ${seconds}s"
    if ! "$build/$harness" -max_total_time="$seconds" -timeout="${timeout[$harness]}" -rss_limit_mb=2048 \
        -max_len="${max_len[$harness]}" -len_control="${length_control[$harness]}" -print_final_stats=1 -artifact_prefix="$artifacts/" \
        "$corpus" "$work/seeds/${seeds[$harness]}"; then
        failed+=("$harness")
        echo "== $harness FAILED; reproduce with: $build/$harness $artifacts/<file>"
    fi
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "Fuzzing found problems in: ${failed[*]}"
    ls -l "$work"/artifacts/*/ 2>/dev/null
    exit 1
fi
echo "Fuzzing: no crash, leak, sanitizer report, timeout or difference in ${seconds}s per harness."
