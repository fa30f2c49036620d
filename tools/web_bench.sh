#!/usr/bin/env bash
# The pages' benchmarks, part of make bench:
#   - the page's run against the native program, in headless chromium, with 1 compare file
#     of three minutes, 5 of three minutes and 12 of forty seconds (web/tests/page_bench.mjs),
#     once make web has built the page;
#   - the listener's page checking a set of 12 samples of 7 files of 30 s (445 MB) in
#     chromium and firefox-esr, from disk and over HTTP, and opening it again, against
#     sha256sum -c (web/tests/listen_bench.mjs); the page is made here, by CMake alone.
#
#   web_bench.sh NATIVE_BUILD WEB_BUILD
set -euo pipefail
cd "$(dirname "$0")/.."

native_build=$1
web_build=$2
if [ ! -d web/node_modules/puppeteer-core ]; then
    echo "== page benchmarks skipped: no web/node_modules (npm ci in web/ brings the browsers' driver)"
    exit 0
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/alignex-web-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ -f "$web_build/site/index.html" ]; then
    cmake --build "$native_build" --target alignex5 make_demo_set >/dev/null
    echo "== page against native ($web_build/site/index.html in $(chromium --version 2>/dev/null || echo chromium))"
    ALIGNEX_SITE="$web_build/site" ALIGNEX_NATIVE="$native_build/alignex5" ALIGNEX_DEMO_TOOL="$native_build/make_demo_set" \
        ALIGNEX_WORK="$work/page" node web/tests/page_bench.mjs
else
    echo "== page benchmark skipped: no page in $web_build/site (make web builds it)"
fi

version=$(sed -n 's/^project(alignex5 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
cmake -DSOURCE_DIR="$PWD/web" -DOUTPUT="$work/listen.html" -DVERSION="$version" -P web/listen_page.cmake
echo "== the listener's page checking its set ($(chromium --version 2>/dev/null || echo chromium), $(firefox-esr --version 2>/dev/null || echo no firefox-esr))"
ALIGNEX_PAGE="$work/listen.html" ALIGNEX_WORK="$work/listen" node web/tests/listen_bench.mjs
