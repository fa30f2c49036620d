#!/usr/bin/env bash
# doc_links on a small tree of its own: it must name each broken link, with its page and
# line, and no link that holds; it must pass once they are mended. The cases: a page that
# is missing, an anchor no heading has, a path out of the tree, a source file the installed
# manual would not carry, an absolute path, and a broken link on a page that only the glob
# of docs/*.md finds; beside links that hold: anchors of headings with punctuation, code
# and a repeat, a carried image, links within a page, up from docs/ and to the web, and
# look-alikes inside code spans and fenced blocks.
#
#   doc_links_test.sh DOC_LINKS_BINARY
set -euo pipefail
bin=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/alignex-doc-links.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "doc_links_test: $*" >&2
    exit 1
}

tree="$work/tree"
mkdir -p "$tree/docs" "$tree/web" "$tree/src"
touch "$tree/web/shot.png" "$tree/src/run.cpp" "$work/outside.md"
cat >"$tree/README.md" <<'MD'
# The front page

See [the guide](docs/guide.md), [its second step](docs/guide.md#2-run-it-with--wav-twice)
and [the repeat](docs/guide.md#again-1), ![a picture](web/shot.png) and
[the web](https://example.org/x.md).
[Gone](docs/gone.md) and [no such heading](docs/guide.md#3-nothing).
`[in code](docs/code-span.md)` and ``[in a double
span](docs/code-span2.md)`` are no links, nor is what a fence holds:

```
[fenced](docs/fenced.md)
```

[Up and out](../outside.md), [the source](src/run.cpp), [absolute](/etc/passwd).
MD
cat >"$tree/docs/guide.md" <<'MD'
# Guide

## 2. Run it with `-wav` (twice)

## Again

## Again

Back to [the front](../README.md#the-front-page) and [this page](#guide), [a
wrapped link](#again).
MD
cat >"$tree/docs/later.md" <<'MD'
# A page added later

[A missing one](missing.md)
MD

expected="README.md:6: docs/gone.md: no such file
README.md:6: docs/guide.md#3-nothing: no heading of docs/guide.md has the anchor #3-nothing
README.md:14: ../outside.md: leads out of the source tree
README.md:14: src/run.cpp: not a file of the installed manual (README.md, docs/*.md or one carried with it)
README.md:14: /etc/passwd: an absolute path, which holds in no installed copy
docs/later.md:3: missing.md: no such file"

set +e
found=$("$bin" "$tree" --carry web/shot.png 2>&1 >/dev/null)
code=$?
set -e
[ "$code" -eq 1 ] || fail "exit code $code on broken links, wanted 1; it said: $found"
[ "$found" = "$expected" ] || fail "on broken links it said:
$found
wanted:
$expected"

# Without --carry the picture is no file of the manual either.
set +e
found=$("$bin" "$tree" 2>&1 >/dev/null)
set -e
grep -qF "README.md:4: web/shot.png: not a file of the installed manual" <<<"$found" ||
    fail "an image not carried went unnoticed: $found"

# Mended, the same tree passes.
sed -i -e '/^\[Gone\]/d' -e '/^\[Up and out\]/d' "$tree/README.md"
sed -i 's/(missing.md)/(guide.md#again)/' "$tree/docs/later.md"
"$bin" "$tree" --carry web/shot.png >/dev/null || fail "the mended tree does not pass"
echo "doc_links_test: broken links named, mended ones pass"
