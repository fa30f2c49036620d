#!/usr/bin/env bash
# make web: alignex5 for WebAssembly with Debian's emscripten, and the page that runs it.
#
#   build_web.sh [WEB_BUILD]
#
# Into WEB_BUILD (default build-web): fftw/ (FFTW3 for WebAssembly, built once from Debian's
# source package), alignex5.js (the program for node), web/alignex5_web.js (the page's
# module), web/writer_test.js (the writer's rounding test for node), make_anchors.js (the MUSHRA
# anchors for node), and site/, the page: index.html and what it loads, all beside it, so that it
# works opened from disk and asks for nothing elsewhere. WEB_CMAKE_ARGS are added to the
# configuration; JOBS sets the parallel jobs of the build (default: the cores).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-web}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

bash tools/ensure_deps.sh --web
bash tools/build_fftw.sh web "$build/fftw"
# emcc finds acorn only in Debian's node module folder.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/emscripten.cmake" -DALIGNEX_WEB_FFTW="$(realpath "$build/fftw")" \
    -DALIGNEX_TESTS=OFF -DALIGNEX_BENCH=OFF -DALIGNEX_FUZZ=OFF ${WEB_CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs" --target alignex5 alignex5_web writer_test make_anchors

version=$(sed -n 's/^project(alignex5 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
site="$build/site"
source_name="alignex5-$version-source.tar.gz"
rm -rf "$site"
mkdir -p "$site/vendor"
sed -e "s/@VERSION@/$version/g" -e "s/@SOURCE@/$source_name/g" web/index.html >"$site/index.html"
cp web/page.js web/verdict.js web/player_engine.js web/player.js web/alignex5.css "$site/"
# The listener's page, one self-contained file, as alignex5-batch --blind writes it.
cmake -DSOURCE_DIR="$PWD/web" -DOUTPUT="$site/listen.html" -DVERSION="$version" -P web/listen_page.cmake
# The worker's code is a function the page turns into a Blob: a page from disk may start
# no worker from a file, nor fetch one.
{
    echo "// alignex5 $version: the page's worker (web/worker.js) and the program's module (emscripten)."
    echo "function alignexWorker() {"
    cat web/worker.js "$build/web/alignex5_web.js"
    echo "}"
} >"$site/alignex5-worker.js"
modules=web/node_modules
cp "$modules/uplot/dist/uPlot.iife.min.js" "$modules/uplot/dist/uPlot.min.css" "$site/vendor/"
cp "$modules/fflate/umd/index.js" "$site/vendor/fflate.umd.js"

# The notices: those of every build with FFTW3 linked in (tools/notices.sh, as in the
# Windows zip), and an index of them that carries the licences of the page's scripts.
bash tools/notices.sh "$site" "$version" "$build/fftw" "$source_name"
{
    echo "alignex5 $version in the browser: licences and notices"
    echo
    echo "The page carries alignex5 compiled to WebAssembly together with FFTW 3, and the"
    echo "JavaScript libraries uPlot and fflate. Beside the page:"
    echo
    echo "- COPYING.txt: the GNU General Public License, version 2, under which alignex5"
    echo "  and FFTW 3 are free software (version 2 or, at your option, any later version)"
    echo "- SOURCE.txt: where the source code of both is (alignex5's is $source_name,"
    echo "  beside the page)"
    echo "- FFTW-copyright.txt and FFTW-COPYING.txt: FFTW's copyright notice and licence"
    echo
    echo "The licences of uPlot and fflate follow."
    echo
    echo "== uPlot $(node -p "require('./$modules/uplot/package.json').version") =="
    echo
    cat "$modules/uplot/LICENSE"
    echo
    echo "== fflate $(node -p "require('./$modules/fflate/package.json').version") =="
    echo
    cat "$modules/fflate/LICENSE"
} >"$site/NOTICES.txt"

# The source the page was built from: every file git knows or would add (none ignored).
tar_args=(--sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner --transform "s,^,alignex5-$version/,")
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
        [ ! -e "$f" ] || printf '%s\0' "$f"
    done | tar "${tar_args[@]}" --null -T - -cf - | gzip -n >"$site/$source_name"
else
    tar "${tar_args[@]}" --exclude='./build*' --exclude=./web/node_modules --exclude=./demo --exclude=./.git \
        -cf - . | gzip -n >"$site/$source_name"
fi
echo "Page: $site/index.html (open it in a browser; it works from disk)"
