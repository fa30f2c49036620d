# Set-up, build, demo and tests. Missing tools are installed with apt-get when run as root.
BUILD ?= build
CMAKE_ARGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DEMO_DIR ?= demo
# The program alone, without tests or benchmarks, for the demo, install and package; a folder
# of its own, so that neither it nor the test build is reconfigured when the other is used.
APP_BUILD ?= $(BUILD)/app
PREFIX ?= /usr/local
DESTDIR ?=
# Maintainer named in the .deb and its changelog, as "Name <address>"; left empty, CMake's
# default (ALIGNEX_MAINTAINER in CMakeLists.txt) or one given in CMAKE_ARGS.
ALIGNEX_MAINTAINER ?=
# Counters as columns of their own, so ratios and memory line up under their names.
BENCH_ARGS ?= --benchmark_counters_tabular=true
# Fuzzing: a clang build of its own, each harness run this many seconds.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 300

.PHONY: all deps build-deps fuzz-deps build app demo install package test bench fuzz clean

all: build

deps:
	@bash tools/ensure_deps.sh

build-deps:
	@bash tools/ensure_deps.sh --build

fuzz-deps:
	@bash tools/ensure_deps.sh --fuzz

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# Quiet unless it fails: the build's output goes to a log, shown only then.
app: build-deps
	@mkdir -p "$(APP_BUILD)"
	@echo "Building alignex5 in $(APP_BUILD) (log: $(APP_BUILD)/build.log)"
	@{ cmake -S . -B "$(APP_BUILD)" -UALIGNEX_MAINTAINER $(CMAKE_ARGS) -DALIGNEX_TESTS=OFF -DALIGNEX_BENCH=OFF -DALIGNEX_FUZZ=OFF -DALIGNEX_HARDEN=ON \
	     $(if $(ALIGNEX_MAINTAINER),"-DALIGNEX_MAINTAINER=$(ALIGNEX_MAINTAINER)") && \
	   cmake --build "$(APP_BUILD)" -j $(JOBS) --target alignex5 alignex5-batch alignex5-results make_demo_set; } >"$(APP_BUILD)/build.log" 2>&1 || \
	   { cat "$(APP_BUILD)/build.log"; echo "Build failed, see $(APP_BUILD)/build.log"; exit 1; }

# The demo folder may be the user's own: only the demo's own files are replaced, by name.
DEMO_FILES = original.wav lossy1.wav lossy2.wav
DEMO_OUTPUTS = $(DEMO_FILES:.wav=.final.wav)
demo: app
	@mkdir -p "$(DEMO_DIR)"
	@cd "$(DEMO_DIR)" && rm -f $(DEMO_FILES) $(DEMO_OUTPUTS)
	@"$(abspath $(APP_BUILD))/make_demo_set" "$(DEMO_DIR)"
	@cd "$(DEMO_DIR)" && "$(abspath $(APP_BUILD))/alignex5" -wav $(DEMO_FILES)
	@echo "Aligned outputs: $(addprefix $(DEMO_DIR)/,$(DEMO_OUTPUTS))"

# DESTDIR stages the files under another root, as packaging does.
install: app
	DESTDIR="$(DESTDIR)" cmake --install "$(APP_BUILD)" --prefix "$(PREFIX)"

package: app
	@cd "$(APP_BUILD)" && cpack -G DEB >cpack.log 2>&1 || { cat cpack.log; exit 1; }
	@sed -n 's/^CPack: - package: \(.*\) generated\.$$/Package: \1/p' "$(APP_BUILD)/cpack.log"

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@set -e; for b in $(BUILD)/*_bench; do echo "== $$b"; $$b $(BENCH_ARGS); done
	@# The mixed model's calibration on 1000 simulated tests: a report, not a benchmark.
	@echo "== $(BUILD)/mixed_calibration"; "$(BUILD)/mixed_calibration" --tests 1000

fuzz: deps fuzz-deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DALIGNEX_FUZZ=ON -DALIGNEX_TESTS=OFF -DALIGNEX_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	bash tools/run_fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf build build-*
	@if [ -d "$(DEMO_DIR)" ]; then cd "$(DEMO_DIR)" && rm -f $(DEMO_FILES) $(DEMO_OUTPUTS); fi
	@# The default demo folder is the demo's own; it goes when nothing else is in it.
	@if [ "$(DEMO_DIR)" = demo ]; then rmdir demo 2>/dev/null || true; fi

# Native against aarch64 (cross build under qemu): every printed and written byte the same.
CROSS_BUILD ?= build-aarch64
.PHONY: cross-check
cross-check: build
	bash tools/cross_check.sh $(BUILD) $(CROSS_BUILD)

# Windows x86-64: alignex5.exe and alignex5-batch.exe from the MinGW-w64 cross compiler
# with a static FFTW3, nettle, libunistring, zlib and libzip built from Debian's source packages,
# and alignex5-results.exe with NLopt's too, everything linked in, so each .exe runs alone.
WINDOWS_BUILD ?= build-windows
.PHONY: windows windows-check
windows:
	@bash tools/ensure_deps.sh --windows
	@bash tools/build_fftw.sh windows "$(WINDOWS_BUILD)/fftw"
	@JOBS=$(JOBS) bash tools/build_nettle.sh windows "$(WINDOWS_BUILD)/nettle"
	@JOBS=$(JOBS) bash tools/build_libunistring.sh windows "$(WINDOWS_BUILD)/libunistring"
	@JOBS=$(JOBS) bash tools/build_zlib.sh windows "$(WINDOWS_BUILD)/zlib"
	@JOBS=$(JOBS) bash tools/build_libzip.sh windows "$(WINDOWS_BUILD)/libzip" "$(WINDOWS_BUILD)/zlib"
	@JOBS=$(JOBS) bash tools/build_nlopt.sh windows "$(WINDOWS_BUILD)/nlopt"
	cmake -S . -B "$(WINDOWS_BUILD)" -DCMAKE_TOOLCHAIN_FILE="$(abspath cmake/mingw-w64-x86_64.cmake)" \
	    -DALIGNEX_WINDOWS_FFTW="$(abspath $(WINDOWS_BUILD)/fftw)" -DALIGNEX_WINDOWS_NETTLE="$(abspath $(WINDOWS_BUILD)/nettle)" \
	    -DALIGNEX_WINDOWS_ZLIB="$(abspath $(WINDOWS_BUILD)/zlib)" -DALIGNEX_WINDOWS_LIBZIP="$(abspath $(WINDOWS_BUILD)/libzip)" \
	    -DALIGNEX_WINDOWS_LIBUNISTRING="$(abspath $(WINDOWS_BUILD)/libunistring)" -DALIGNEX_WINDOWS_NLOPT="$(abspath $(WINDOWS_BUILD)/nlopt)" \
	    -DALIGNEX_BATCH=ON -DALIGNEX_TESTS=OFF -DALIGNEX_BENCH=OFF -DALIGNEX_FUZZ=OFF $(CMAKE_ARGS)
	cmake --build "$(WINDOWS_BUILD)" -j $(JOBS) --target alignex5 alignex5-batch alignex5-results zip_listener_set make_anchors
	@echo "Windows executables: $(WINDOWS_BUILD)/alignex5.exe $(WINDOWS_BUILD)/alignex5-batch.exe $(WINDOWS_BUILD)/alignex5-results.exe"

# Native against the Windows build run under wine: every printed and written byte the same.
windows-check: build
	bash tools/windows_check.sh $(BUILD) $(WINDOWS_BUILD)

# The Windows zip: alignex5.exe and alignex5-batch.exe with the README, the GPL, the
# copyright files and licences of FFTW, nettle, libunistring, zlib, libzip, NLopt and nlohmann-json, and a note
# on where the source of all of them is (tools/notices.sh), checked once packed.
.PHONY: windows-package
windows-package: windows
	@bash tools/windows_package.sh "$(WINDOWS_BUILD)"
	@bash tools/windows_package_check.sh "$(WINDOWS_BUILD)"

# The program as WebAssembly and a page that runs it in the browser, from disk, with nothing
# to install: build-web/site/index.html (emscripten and FFTW3 from Debian, tools/build_web.sh).
WEB_BUILD ?= build-web
.PHONY: web web-check bench-web
web:
	@bash tools/build_web.sh "$(WEB_BUILD)"

# Native against WebAssembly under node, byte for byte, then the page in headless chromium.
web-check: build
	bash tools/web_check.sh $(BUILD) $(WEB_BUILD)

# make bench also times the page against the native program, once the page is built, and
# the listener's page checking a set against sha256sum -c.
bench: bench-web
bench-web: build
	@bash tools/web_bench.sh "$(BUILD)" "$(WEB_BUILD)"
