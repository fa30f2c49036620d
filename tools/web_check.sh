#!/usr/bin/env bash
# Builds alignex5 for WebAssembly and its page (make web) and checks both against the
# native build:
#   - under node, the writer's four-lane rounding, which has a form of its own in
#     WebAssembly, gives what the plain rounding gives (the ConvertBlock cases of
#     tests/output/writer_test.cpp);
#   - under node, the self-test and generated runs in every input coding print and write
#     the same bytes (tools/compare_cross.sh), as the aarch64 and Windows builds must;
#   - under node, runs twice into the same folder under umasks 022, 077, 027 and 002 all
#     succeed and give the outputs the native build's permission bits (tools/compare_modes.sh);
#   - under node, the MUSHRA anchors' taps at every rate and their samples of outputs at
#     rates from 8000 to 192000 Hz are the same bytes (tools/compare_anchors.sh);
#   - in Debian's chromium, headless, the page opened from disk does the same on generated
#     inputs, draws each match, refuses a mono file, asks for nothing but its own files and
#     carries the notices, made from their sources (web/tests/page_test.mjs); a screenshot
#     of its first run goes to WEB_BUILD/page-test.png;
#   - there too, what the page shows and refuses before, during and after runs that go
#     wrong: limits, name clashes, warnings, failures, Cancel, the keyboard, drops and a
#     narrow window (web/tests/page_cases.mjs, a screenshot of each in WEB_BUILD);
#   - there too, the page's player plays the outputs' exact samples, switches between them
#     at the same moment of the music, loops and pauses (web/tests/player_test.mjs);
#     pictures of it go to WEB_BUILD/player-shots/;
#   - the page's worker gives the same when it reads the files through small windows
#     instead of whole, and when the run computes the curves instead of its helper
#     (web/tests/worker_test.mjs);
#   - the listener's page (site/listen.html) on sets made by alignex5-batch --blind: the
#     check of the set, a scripted listener taking ABC/HR and ABX tests by keyboard, the
#     results file, a switch's crossfade and the loop's wrap on the rendered signal
#     (web/tests/listen_test.mjs, pictures in WEB_BUILD/listen-shots/); the keys that reach
#     every slot and grade it, the pair rule, the list of samples and the end's summary,
#     the results file's name and the page at 400 px with 14 slots
#     (web/tests/listen_keys.mjs, pictures there too); the MUSHRA screen, only the slider of
#     the signal heard moving, its results, the order drawn per listener, the training, the
#     switch faded out and then in on the rendered signal and the note of a sound output at
#     another rate (web/tests/listen_mushra.mjs, pictures there too); and the scripted
#     listener, MUSHRA too, in Debian's firefox-esr (web/tests/listen_firefox.mjs);
#   - in both browsers, the listener's answers on disk a second after they were given (the
#     browser's process killed), the writes, several listeners in one browser, and the
#     answers an earlier page kept taken over (web/tests/listen_store.mjs).
#   - the listener's page checking its set in both browsers: its workers' SHA-256, a set
#     verified before opened again without hashing (from disk, over HTTP, from a folder
#     the browser keeps) while a file changed in place is refused, the progress, and what
#     each refusal tells the listener to do (web/tests/listen_verify.mjs).
#
#   web_check.sh [NATIVE_BUILD [WEB_BUILD [WORK_DIR]]]
#
# NATIVE_BUILD is configured here if it is not yet; only alignex5, alignex5-batch,
# make_cross_inputs and make_anchors are built in it. JOBS sets the parallel jobs of the
# builds (default: the cores).
set -euo pipefail
cd "$(dirname "$0")/.."

native_build=${1:-build}
web_build=${2:-build-web}
work=${3:-$web_build/web-compare}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

bash tools/ensure_deps.sh
[ -f "$native_build/CMakeCache.txt" ] || cmake -S . -B "$native_build"
cmake --build "$native_build" -j "$jobs" --target alignex5 alignex5-batch make_cross_inputs make_anchors

JOBS=$jobs bash tools/build_web.sh "$web_build"

# The programs for node must be WebAssembly: "\0asm" in the base64 each carries starts "AGFzbQ".
for program in alignex5.js make_anchors.js; do
    if ! grep -q 'data:application/octet-stream;base64,AGFzbQ' "$web_build/$program"; then
        echo "web_check: $web_build/$program carries no WebAssembly module" >&2
        exit 1
    fi
done

echo "== the writer's rounding in WebAssembly ($web_build/web/writer_test.js under node)"
node "$web_build/web/writer_test.js" --gtest_filter='RoundOutputValue.*:ConvertBlock.*'

export OTHER_RUNNER=node
echo "== native $native_build/alignex5 against WebAssembly $web_build/alignex5.js under node $(node --version)"
bash tools/compare_cross.sh "$native_build/alignex5" "$web_build/alignex5.js" "$native_build/make_cross_inputs" "$work/node"
echo "== the outputs' permission bits: native $native_build/alignex5 against $web_build/alignex5.js under node"
bash tools/compare_modes.sh "$native_build/alignex5" "$web_build/alignex5.js" "$native_build/make_cross_inputs" "$work/modes"
echo "== native $native_build/make_anchors against WebAssembly $web_build/make_anchors.js under node"
bash tools/compare_anchors.sh "$native_build/make_anchors" "$web_build/make_anchors.js" "$native_build/make_cross_inputs" \
    "$work/anchors"

echo "== the page $web_build/site/index.html in $(chromium --version 2>/dev/null || echo chromium)"
ALIGNEX_SITE="$web_build/site" ALIGNEX_NATIVE="$native_build/alignex5" \
    ALIGNEX_INPUTS_TOOL="$native_build/make_cross_inputs" ALIGNEX_WORK="$work/page" \
    ALIGNEX_SCREENSHOT="$web_build/page-test.png" ALIGNEX_FFTW_SOURCE="$web_build/fftw-src" \
    ALIGNEX_SHOTS="$web_build" node --test web/tests/page_test.mjs web/tests/page_cases.mjs web/tests/verdict_cases.mjs
echo "Screenshot of the page's first run: $web_build/page-test.png; of each case: $web_build/page-case-*.png"

echo "== the page's player in $(chromium --version 2>/dev/null || echo chromium)"
ALIGNEX_SITE="$web_build/site" ALIGNEX_WORK="$work/player" ALIGNEX_SCREENSHOTS="$web_build/player-shots" \
    node --test web/tests/player_test.mjs
echo "Screenshots of the player: $web_build/player-shots/"

echo "== the page's worker: its ways of reading the files and of computing the curves"
ALIGNEX_SITE="$web_build/site" ALIGNEX_NATIVE="$native_build/alignex5" \
    ALIGNEX_INPUTS_TOOL="$native_build/make_cross_inputs" ALIGNEX_WORK="$work/worker" \
    node --test web/tests/worker_test.mjs

echo "== the listener's page $web_build/site/listen.html in $(chromium --version 2>/dev/null || echo chromium) and $(firefox-esr --version 2>/dev/null || echo firefox-esr)"
ALIGNEX_SITE="$web_build/site" ALIGNEX_BATCH="$native_build/alignex5-batch" ALIGNEX_WORK="$work/listen" \
    ALIGNEX_SHOTS="$web_build/listen-shots" node --test web/tests/listen_test.mjs
ALIGNEX_BATCH="$native_build/alignex5-batch" ALIGNEX_WORK="$work/listen-keys" \
    ALIGNEX_SHOTS="$web_build/listen-shots" node --test web/tests/listen_keys.mjs
ALIGNEX_BATCH="$native_build/alignex5-batch" ALIGNEX_WORK="$work/listen-mushra" \
    ALIGNEX_SHOTS="$web_build/listen-shots" node --test web/tests/listen_mushra.mjs
ALIGNEX_SITE="$web_build/site" ALIGNEX_BATCH="$native_build/alignex5-batch" ALIGNEX_WORK="$work/listen-firefox" \
    node --test web/tests/listen_firefox.mjs
ALIGNEX_BATCH="$native_build/alignex5-batch" ALIGNEX_WORK="$work/listen-store" ALIGNEX_SHOTS="$web_build/listen-shots" \
    node --test web/tests/listen_store.mjs
ALIGNEX_BATCH="$native_build/alignex5-batch" ALIGNEX_WORK="$work/listen-verify" ALIGNEX_SHOTS="$web_build/listen-shots" \
    node --test web/tests/listen_verify.mjs
echo "Screenshots of the listener's page: $web_build/listen-shots/"
