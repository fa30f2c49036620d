#!/usr/bin/env bash
# Checks a man page: groff must format it without a single warning or error (anything on
# its stderr fails), and man must render it.
set -euo pipefail
page="${1:-$(dirname "$0")/alignex5.1}"

warnings=$(groff -man -ww -z "$page" 2>&1 >/dev/null) || { echo "groff failed on $page"; echo "$warnings"; exit 1; }
if [ -n "$warnings" ]; then
    echo "groff warnings for $page:"
    echo "$warnings"
    exit 1
fi

errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
rendered=$(MANWIDTH=80 man -l "$page" 2>"$errors") || { echo "man -l failed on $page"; cat "$errors"; exit 1; }
if [ -s "$errors" ]; then
    echo "man -l $page reported:"
    cat "$errors"
    exit 1
fi
# A page that renders to nothing, or without its name heading, is as broken as one that fails.
if ! grep -q '^NAME' <<<"$rendered"; then
    echo "man -l $page rendered no NAME section"
    exit 1
fi
echo "$page: formats without warnings"
