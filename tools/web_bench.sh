#!/usr/bin/env bash
# The page's run against the native program, in headless chromium, with 1 compare file of
# three minutes, 5 of three minutes and 12 of forty seconds (web/tests/page_bench.mjs):
# part of make bench once make web has built the page.
#
#   web_bench.sh NATIVE_BUILD WEB_BUILD
set -euo pipefail
cd "$(dirname "$0")/.."

native_build=$1
web_build=$2
if [ ! -f "$web_build/site/index.html" ] || [ ! -d web/node_modules/puppeteer-core ]; then
    echo "== page benchmark skipped: no page in $web_build/site (make web builds it)"
    exit 0
fi
cmake --build "$native_build" --target alignex5 make_demo_set >/dev/null
echo "== page against native ($web_build/site/index.html in $(chromium --version 2>/dev/null || echo chromium))"
work=$(mktemp -d "${TMPDIR:-/tmp}/alignex-web-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
ALIGNEX_SITE="$web_build/site" ALIGNEX_NATIVE="$native_build/alignex5" ALIGNEX_DEMO_TOOL="$native_build/make_demo_set" \
    ALIGNEX_WORK="$work" node web/tests/page_bench.mjs
