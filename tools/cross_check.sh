#!/usr/bin/env bash
# Builds alignex5 and alignex5-batch for aarch64 with the cross toolchain and checks under
# qemu that they print and write the same bytes as the native build (tools/compare_cross.sh,
# tools/compare_batch.sh, with the listener's set's zip that each build makes), and that the
# MUSHRA anchors' taps and samples are too (tools/compare_anchors.sh).
#
#   cross_check.sh [NATIVE_BUILD [CROSS_BUILD [WORK_DIR]]]
#
# NATIVE_BUILD is configured here if it is not yet; only alignex5, alignex5-batch,
# make_cross_inputs, zip_listener_set and make_anchors are built in it. CROSS_CMAKE_ARGS are added to the cross build's
# configuration. JOBS sets the parallel jobs of the builds (default: the cores).
set -euo pipefail
cd "$(dirname "$0")/.."

native_build=${1:-build}
cross_build=${2:-build-aarch64}
work=${3:-$cross_build/cross-compare}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

bash tools/ensure_deps.sh
bash tools/ensure_deps.sh --cross

[ -f "$native_build/CMakeCache.txt" ] || cmake -S . -B "$native_build"
cmake --build "$native_build" -j "$jobs" --target alignex5 alignex5-batch make_cross_inputs zip_listener_set make_anchors

# Debian's arm64 libzip has no static archive: one is built from its source package.
JOBS=$jobs bash tools/build_libzip.sh aarch64 "$cross_build/libzip"
cmake -S . -B "$cross_build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
    -DALIGNEX_AARCH64_LIBZIP="$(realpath "$cross_build/libzip")" \
    -DALIGNEX_BATCH=ON -DALIGNEX_STATIC=ON -DALIGNEX_TESTS=OFF -DALIGNEX_BENCH=OFF ${CROSS_CMAKE_ARGS:-}
cmake --build "$cross_build" -j "$jobs" --target alignex5 alignex5-batch zip_listener_set make_anchors

# The ELF machine field (bytes 18-19, little-endian) is 183 for aarch64: a host binary in
# its place would make the comparison pass without showing anything.
for program in alignex5 alignex5-batch zip_listener_set make_anchors; do
    machine=$(od -An -tu2 -j18 -N2 "$cross_build/$program" | tr -d ' ')
    if [ "$machine" != 183 ]; then
        echo "cross_check: $cross_build/$program is not an aarch64 program (ELF machine $machine)" >&2
        exit 1
    fi
done

qemu=qemu-aarch64
command -v "$qemu" >/dev/null 2>&1 || qemu=qemu-aarch64-static
# The programs are linked whole (ALIGNEX_STATIC): Debian 12's qemu-aarch64 never returns
# from the dynamic C library's start of a thread, and the batch starts threads at any -j.
# -L stays for a build without it: the cross libc's loader and libraries.
export OTHER_RUNNER="$qemu -L /usr/aarch64-linux-gnu"
echo "== native $native_build/alignex5 against aarch64 $cross_build/alignex5 under $OTHER_RUNNER"
bash tools/compare_cross.sh "$native_build/alignex5" "$cross_build/alignex5" "$native_build/make_cross_inputs" "$work"
echo "== native $native_build/alignex5-batch against aarch64 $cross_build/alignex5-batch under $OTHER_RUNNER"
REFERENCE_ZIP_TOOL="$native_build/zip_listener_set" OTHER_ZIP_TOOL="$cross_build/zip_listener_set" \
    bash tools/compare_batch.sh "$native_build/alignex5-batch" "$cross_build/alignex5-batch" \
    "$native_build/make_cross_inputs" "$work/batch"
echo "== native $native_build/make_anchors against aarch64 $cross_build/make_anchors under $OTHER_RUNNER"
bash tools/compare_anchors.sh "$native_build/make_anchors" "$cross_build/make_anchors" "$native_build/make_cross_inputs" \
    "$work/anchors"
