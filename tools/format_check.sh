#!/usr/bin/env bash
# Every C++ source the project keeps follows .clang-format: lists the files that do not
# and fails. With --fix it formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
[ "${1:-}" = "--fix" ] && fix=1
command -v clang-format >/dev/null 2>&1 || bash tools/ensure_deps.sh --format
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ $fix -eq 1 ]; then
    clang-format -i "${files[@]}"
    exit 0
fi
bad=()
for f in "${files[@]}"; do
    clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -ne 0 ]; then
    echo "Not formatted as .clang-format says (bash tools/format_check.sh --fix formats them):"
    printf '  %s\n' "${bad[@]}"
    exit 1
fi
echo "Formatting: all ${#files[@]} C++ sources follow .clang-format ($(clang-format --version))"
