#!/usr/bin/env bash
# Opens the page that alignex5-results writes, analysis.html, from disk in headless
# chromium and checks what it shows, wide and 400 px wide (tests/results/analysis_page.mjs):
# on a listener's set that alignex5-batch --blind makes of three generated samples, with
# results files written as the listener's page writes them. A third coded condition,
# lossy3 (a copy of lossy2), gives the overall model's groups a condition that shares one;
# an ABX set of the same samples gives the ABX tables and picture. Screenshots in
# BUILD/results-check: analysis-1100.png and analysis-400.png (the first screen),
# analysis-1100-full.png and analysis-400-full.png (the whole page), abx-1100-full.png and
# abx-400-full.png; and a MUSHRA set (the batch's key given the two anchors), mushra-1100.png,
# mushra-400.png and their -full.png.
#
#   results_check.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
jobs=$(nproc 2>/dev/null || echo 2)
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build"
cmake --build "$build" -j "$jobs" --target alignex5 alignex5-batch alignex5-results make_demo_set
# chromium and puppeteer-core, as the page's own checks have them.
command -v chromium >/dev/null 2>&1 && [ -d web/node_modules/puppeteer-core ] || bash tools/ensure_deps.sh --web

work="$build/results-check"
rm -rf "$work"
for sample in song1 song2 song3; do
    mkdir -p "$work/test/$sample"
    "$build/make_demo_set" "$work/test/$sample" 20000 >/dev/null
    cp "$work/test/$sample/lossy2.wav" "$work/test/$sample/lossy3.wav"
done
"$build/alignex5-batch" -q --blind=11 --hidden-reference "$work/test" "$work/out" >/dev/null
"$build/alignex5-batch" -q --blind=11 --method abx "$work/test" "$work/out-abx" >/dev/null
# A MUSHRA set: the batch's key with each sample's two anchors under the next neutral names,
# as alignex5-batch --method mushra writes them beside the hidden reference.
"$build/alignex5-batch" -q --blind=11 --hidden-reference "$work/test" "$work/out-mushra" >/dev/null
node -e '
const fs = require("fs");
const file = process.argv[1];
const r = JSON.parse(fs.readFileSync(file, "utf8"));
r.method = "mushra";
for (const s of [...new Set(r.key.map((k) => k.sample))]) {
    let next = Math.max(...r.key.filter((k) => k.sample === s).map((k) => k.name.charCodeAt(0))) + 1;
    for (const label of ["anchor3.5", "anchor7"]) r.key.push({ sample: s, name: String.fromCharCode(next++) + ".wav", label });
}
fs.writeFileSync(file, JSON.stringify(r, null, 2));
' "$work/out-mushra/results.json"
ALIGNEX_OUTDIR="$work/out" ALIGNEX_ABX_OUTDIR="$work/out-abx" ALIGNEX_MUSHRA_OUTDIR="$work/out-mushra" ALIGNEX_RESULTS="$build/alignex5-results" ALIGNEX_SHOTS="$work" \
    node --test tests/results/analysis_page.mjs
echo "Screenshots of analysis.html: $work/analysis-{1100,400}{,-full}.png, $work/abx-{1100,400}-full.png," \
    "$work/mushra-{1100,400}{,-full}.png"
