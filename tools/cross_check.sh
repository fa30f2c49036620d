#!/usr/bin/env bash
# Builds alignex5 for aarch64 with the cross toolchain and checks under qemu that it prints
# and writes the same bytes as the native build (tools/compare_cross.sh).
#
#   cross_check.sh [NATIVE_BUILD [CROSS_BUILD [WORK_DIR]]]
#
# NATIVE_BUILD is configured here if it is not yet; only alignex5 and make_cross_inputs are
# built in it. CROSS_CMAKE_ARGS are added to the cross build's configuration.
set -euo pipefail
cd "$(dirname "$0")/.."

native_build=${1:-build}
cross_build=${2:-build-aarch64}
work=${3:-$cross_build/cross-compare}
jobs=$(nproc 2>/dev/null || echo 2)

bash tools/ensure_deps.sh
bash tools/ensure_deps.sh --cross

[ -f "$native_build/CMakeCache.txt" ] || cmake -S . -B "$native_build"
cmake --build "$native_build" -j "$jobs" --target alignex5 make_cross_inputs

cmake -S . -B "$cross_build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
    -DALIGNEX_TESTS=OFF -DALIGNEX_BENCH=OFF ${CROSS_CMAKE_ARGS:-}
cmake --build "$cross_build" -j "$jobs" --target alignex5

# The ELF machine field (bytes 18-19, little-endian) is 183 for aarch64: a host binary in
# its place would make the comparison pass without showing anything.
machine=$(od -An -tu2 -j18 -N2 "$cross_build/alignex5" | tr -d ' ')
if [ "$machine" != 183 ]; then
    echo "cross_check: $cross_build/alignex5 is not an aarch64 program (ELF machine $machine)" >&2
    exit 1
fi

qemu=qemu-aarch64
command -v "$qemu" >/dev/null 2>&1 || qemu=qemu-aarch64-static
# -L: the cross libc's loader and libraries; the arm64 FFTW3 is found in the multiarch
# library folder.
export OTHER_RUNNER="$qemu -L /usr/aarch64-linux-gnu"
echo "== native $native_build/alignex5 against aarch64 $cross_build/alignex5 under $OTHER_RUNNER"
bash tools/compare_cross.sh "$native_build/alignex5" "$cross_build/alignex5" "$native_build/make_cross_inputs" "$work"
