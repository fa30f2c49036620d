# Set-up, build, demo and tests. Missing tools are installed with apt-get when run as root.
BUILD ?= build
CMAKE_ARGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DEMO_DIR ?= demo
# Counters as columns of their own, so ratios and memory line up under their names.
BENCH_ARGS ?= --benchmark_counters_tabular=true
# Fuzzing: a clang build of its own, each harness run this many seconds.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 300

.PHONY: all deps fuzz-deps build demo test bench fuzz clean

all: build

deps:
	@bash tools/ensure_deps.sh

fuzz-deps:
	@bash tools/ensure_deps.sh --fuzz

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@rm -rf $(DEMO_DIR) && mkdir -p $(DEMO_DIR)
	@$(BUILD)/make_demo_set $(DEMO_DIR)
	cd $(DEMO_DIR) && ../$(BUILD)/alignex5 -wav original.wav lossy1.wav lossy2.wav
	@echo "Aligned outputs: $(DEMO_DIR)/original.final.wav $(DEMO_DIR)/lossy1.final.wav $(DEMO_DIR)/lossy2.final.wav"

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@set -e; for b in $(BUILD)/*_bench; do echo "== $$b"; $$b $(BENCH_ARGS); done

fuzz: deps fuzz-deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DALIGNEX_FUZZ=ON -DALIGNEX_TESTS=OFF -DALIGNEX_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	bash tools/run_fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf build build-* $(DEMO_DIR)

# Native against aarch64 (cross build under qemu): every printed and written byte the same.
CROSS_BUILD ?= build-aarch64
.PHONY: cross-check
cross-check: build
	bash tools/cross_check.sh $(BUILD) $(CROSS_BUILD)
