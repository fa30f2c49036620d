#!/usr/bin/env bash
# Makes sure the build and test tools are present; installs the missing Debian packages
# when run as root, otherwise prints the apt-get line to run. With --fuzz it checks only
# what the fuzz harnesses need on top: clang and its libFuzzer runtime. With --build it
# checks only what building the program needs (the demo, install and package). With
# --cross, what the aarch64 cross build and its runs need: the cross compiler, qemu's
# user-mode emulator, the arm64 FFTW3, nettle, libunistring and zlib of a multiarch install,
# and what building libzip from Debian's source package needs (dpkg-dev, a deb-src entry). With
# --windows, what the Windows build and its runs need: the MinGW-w64 cross compiler, wine,
# what building FFTW3, nettle, libunistring, zlib, libzip and NLopt from Debian's source packages
# needs (dpkg-dev for apt-get source, a deb-src entry, m4, cmake, autoconf, automake and
# libtool), nlohmann-json's, Boost.Math's and Eigen's headers, and
# zip and unzip for its package and the check of it. With --package, what checking the .deb needs: lintian.
# With --format, the formatter that tools/format_check.sh runs. With --web, what the
# WebAssembly build, its page and the page's test need (see below).
set -euo pipefail

missing=()
add_arm64=0
add_deb_src=0
# The source entry of the Windows FFTW3 build: Debian's own archive, signed by its keyring.
deb_src_file=/etc/apt/sources.list.d/alignex-debian-src.sources
if [ "${1:-}" = "--windows" ]; then
    # The win32 threads variant: alignex5-batch's threads are Windows' own
    # (src/core/platform_threads.cpp), so no winpthread to link.
    command -v x86_64-w64-mingw32-g++-win32 >/dev/null 2>&1 || missing+=(g++-mingw-w64-x86-64-win32)
    command -v wine >/dev/null 2>&1 || missing+=(wine)
    [ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null 2>&1 || missing+=(wine64)
    command -v dpkg-source >/dev/null 2>&1 || missing+=(dpkg-dev)
    command -v make >/dev/null 2>&1 || missing+=(make)
    command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
    # nettle's assembly sources go through m4; alignex5-batch.exe takes nlohmann-json's
    # headers, which are the same for every target, from the build machine.
    command -v m4 >/dev/null 2>&1 || missing+=(m4)
    # libzip builds with CMake.
    command -v cmake >/dev/null 2>&1 || missing+=(cmake)
    # Debian's libunistring patches configure.ac and a Makefile.am: its build makes the
    # configure script again, as Debian's own does (autoreconf).
    command -v autoreconf >/dev/null 2>&1 || missing+=(autoconf)
    command -v automake >/dev/null 2>&1 || missing+=(automake)
    command -v libtoolize >/dev/null 2>&1 || missing+=(libtool)
    [ -f /usr/include/nlohmann/json.hpp ] || missing+=(nlohmann-json3-dev)
    # alignex5-results.exe: Boost.Math's headers, the build machine's too.
    [ -f /usr/include/boost/math/distributions/students_t.hpp ] || missing+=(libboost-math-dev)
    # Its mixed model: Eigen's headers, the build machine's as well (NLopt is built from
    # Debian's source with cmake).
    [ -f /usr/include/eigen3/Eigen/Dense ] || missing+=(libeigen3-dev)
    command -v zip >/dev/null 2>&1 || missing+=(zip)
    command -v unzip >/dev/null 2>&1 || missing+=(unzip)
    # apt-get source needs a deb-src line for the archive; add one only when none is there.
    if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        add_deb_src=1
    fi
elif [ "${1:-}" = "--format" ]; then
    command -v clang-format >/dev/null 2>&1 || missing+=(clang-format)
elif [ "${1:-}" = "--package" ]; then
    command -v lintian >/dev/null 2>&1 || missing+=(lintian)
elif [ "${1:-}" = "--web" ]; then
    # emscripten with the acorn it needs, FFTW3's source (as for --windows), GoogleTest's
    # source for the writer's test in WebAssembly, chromium for the page's test, and npm
    # for the pinned packages in web/package-lock.json.
    command -v emcc >/dev/null 2>&1 || missing+=(emscripten)
    [ -f /usr/src/googletest/googletest/CMakeLists.txt ] || missing+=(googletest)
    [ -f /usr/share/nodejs/acorn/package.json ] || missing+=(node-acorn)
    command -v chromium >/dev/null 2>&1 || missing+=(chromium)
    # The listener's page is also tested in Firefox, as a listener may use either.
    command -v firefox-esr >/dev/null 2>&1 || missing+=(firefox-esr)
    command -v npm >/dev/null 2>&1 || missing+=(npm)
    command -v dpkg-source >/dev/null 2>&1 || missing+=(dpkg-dev)
    command -v make >/dev/null 2>&1 || missing+=(make)
    command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
    if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        add_deb_src=1
    fi
elif [ "${1:-}" = "--cross" ]; then
    command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 || missing+=(g++-aarch64-linux-gnu)
    command -v qemu-aarch64 >/dev/null 2>&1 || command -v qemu-aarch64-static >/dev/null 2>&1 || missing+=(qemu-user)
    # alignex5-batch: the arm64 nettle beside FFTW3; nlohmann-json's headers are the
    # build machine's, which the cross compiler searches too.
    [ -f /usr/lib/aarch64-linux-gnu/pkgconfig/fftw3.pc ] || missing+=(libfftw3-dev:arm64)
    [ -f /usr/lib/aarch64-linux-gnu/pkgconfig/nettle.pc ] || missing+=(nettle-dev:arm64)
    # Its sample names' comparison without case and normalisation; the batch is linked
    # statically, from libunistring.a.
    [ -f /usr/lib/aarch64-linux-gnu/libunistring.a ] || missing+=(libunistring-dev:arm64)
    # Its libzip is built from Debian's source (tools/build_libzip.sh aarch64, which needs a
    # deb-src entry) on the arm64 zlib's libz.a.
    [ -f /usr/lib/aarch64-linux-gnu/libz.a ] || missing+=(zlib1g-dev:arm64)
    command -v dpkg-source >/dev/null 2>&1 || missing+=(dpkg-dev)
    if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        add_deb_src=1
    fi
    [ -f /usr/include/nlohmann/json.hpp ] || missing+=(nlohmann-json3-dev)
    if [ ${#missing[@]} -gt 0 ] && ! dpkg --print-foreign-architectures 2>/dev/null | grep -qx arm64; then
        add_arm64=1
    fi
elif [ "${1:-}" = "--fuzz" ]; then
    # Linking a tiny fuzzer is the one check that the compiler and its runtime fit together.
    fuzz_ok=0
    if command -v clang++ >/dev/null 2>&1; then
        probe=$(mktemp -d)
        echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/p.cpp"
        clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1 && fuzz_ok=1
        rm -rf "$probe"
    fi
    [ $fuzz_ok -eq 1 ] || missing+=(clang libclang-rt-14-dev)
else
    command -v cmake >/dev/null 2>&1 || missing+=(cmake)
    command -v make >/dev/null 2>&1 || missing+=(make)
    command -v c++ >/dev/null 2>&1 || command -v g++ >/dev/null 2>&1 || missing+=(g++)
    # The offset search's candidate finder and lower bound use FFTW through pkg-config.
    command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
    [ -f /usr/include/fftw3.h ] || missing+=(libfftw3-dev)
    # alignex5-batch: its results files in JSON, and the SHA-256 sums of what it reads and writes.
    [ -f /usr/include/nlohmann/json.hpp ] || missing+=(nlohmann-json3-dev)
    [ -f /usr/include/nettle/sha2.h ] || missing+=(nettle-dev)
    # alignex5-batch: the listener's set as one zip file.
    [ -f /usr/include/zip.h ] || missing+=(libzip-dev)
    # alignex5-batch --blind: sample names compared without case and Unicode normalisation.
    [ -f /usr/include/unicase.h ] || missing+=(libunistring-dev)
    # alignex5-results: the distributions of its tests, Boost.Math's headers alone.
    [ -f /usr/include/boost/math/distributions/students_t.hpp ] || missing+=(libboost-math-dev)
    # The overall answer's mixed model: Eigen's algebra, NLopt's BOBYQA.
    [ -f /usr/include/eigen3/Eigen/Dense ] || missing+=(libeigen3-dev)
    [ -f /usr/include/nlopt.h ] || missing+=(libnlopt-dev)
    if [ "${1:-}" != "--build" ]; then
        # The mixed model's test fits the same model with R's lme4, lmerTest and emmeans.
        command -v Rscript >/dev/null 2>&1 || missing+=(r-base-core)
        [ -f /usr/lib/R/site-library/lme4/DESCRIPTION ] || missing+=(r-cran-lme4)
        [ -f /usr/lib/R/site-library/lmerTest/DESCRIPTION ] || missing+=(r-cran-lmertest)
        [ -f /usr/lib/R/site-library/emmeans/DESCRIPTION ] || missing+=(r-cran-emmeans)
        [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
        [ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
        # The output tests read every written file back with sox.
        command -v sox >/dev/null 2>&1 || missing+=(sox)
        # The man page test formats it with groff and renders it with man.
        command -v groff >/dev/null 2>&1 || missing+=(groff-base)
        command -v man >/dev/null 2>&1 || missing+=(man-db)
        # The zip test reads what it wrote with Info-ZIP's unzip.
        command -v unzip >/dev/null 2>&1 || missing+=(unzip)
    fi
fi

# --web: the npm packages exactly as web/package-lock.json pins them, installed again only
# when the lock file changes.
web_packages() {
    [ "${1:-}" = "--web" ] || return 0
    local web lock_sum
    web="$(dirname "$0")/../web"
    lock_sum=$(sha256sum "$web/package-lock.json" | cut -d' ' -f1)
    [ "$(cat "$web/node_modules/.alignex-lock-sha256" 2>/dev/null)" != "$lock_sum" ] || return 0
    echo "Installing the npm packages of web/package-lock.json"
    (cd "$web" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error </dev/null)
    echo "$lock_sum" >"$web/node_modules/.alignex-lock-sha256"
}

# alignex5-results' page carries uPlot from web/node_modules (default, --build, --windows):
# the pinned packages are installed when it is missing, which needs npm.
uplot_mode=0
case "${1:-}" in "" | --build | --windows) uplot_mode=1 ;; esac
uplot_missing() {
    [ $uplot_mode -eq 1 ] && [ ! -f "$(dirname "$0")/../web/node_modules/uplot/dist/uPlot.iife.min.js" ]
}
if uplot_missing; then
    command -v npm >/dev/null 2>&1 || missing+=(npm)
fi
uplot_package() {
    uplot_missing || return 0
    web_packages --web
}

[ ${#missing[@]} -eq 0 ] && [ $add_deb_src -eq 0 ] && { web_packages "${1:-}"; uplot_package; exit 0; }

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    [ ${#missing[@]} -eq 0 ] || echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # The arm64 packages are seen only once the architecture is added and the lists are fetched again.
    [ $add_arm64 -eq 0 ] || dpkg --add-architecture arm64
    if [ $add_deb_src -eq 1 ]; then
        echo "Adding the source entry $deb_src_file"
        printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm' \
            'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' >"$deb_src_file"
    fi
    # Other apt runs on the same machine are waited for rather than failed on.
    apt_opts=(-o DPkg::Lock::Timeout=600)
    apt-get "${apt_opts[@]}" update -qq
    [ ${#missing[@]} -eq 0 ] || apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends "${missing[@]}" </dev/null
    web_packages "${1:-}"
    uplot_package
else
    [ ${#missing[@]} -eq 0 ] || echo "Missing packages: ${missing[*]}"
    [ $add_deb_src -eq 0 ] || echo "No deb-src entry for apt-get source: as root, add one for http://deb.debian.org/debian bookworm main"
    [ $add_arm64 -eq 0 ] || echo "Run as root first: dpkg --add-architecture arm64"
    echo "Run as root: apt-get update && apt-get install -y ${missing[*]}"
    exit 1
fi
