# The README's two commands are `make demo` and `make test`; both install
# dependencies first. Everything else here is a building block.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
# Seconds per fuzz target: a short run in the test command, a long one by hand.
FUZZ_SMOKE_SECONDS ?= 20
FUZZ_LONG_SECONDS ?= 7200
CLANG_FORMAT ?= $(shell command -v clang-format-14 || command -v clang-format)
# Executions per fuzz target in a long run (a time cap still applies).
FUZZ_LONG_RUNS ?= 10000000
# Fuzz targets run at once, each on a core of its own.
FUZZ_PARALLEL ?= $(JOBS)
# Kill points and files per application of the long crash run.
CRASH_POINTS ?= 200
CRASH_FILES ?= 400
CMAKE_FLAGS ?=

.PHONY: all deps build build-asan test package-check unit-asan format format-check tidy demo bench bench-suite \
  clean build-fuzz fuzz-smoke fuzz-long crash-long tsan

all: build

deps:
	bash scripts/install-deps.sh

build:
	cmake -S . -B $(BUILD) -G Ninja -DVESSIN_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

build-asan:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DVESSIN_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
	  -DVESSIN_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target vessin_unit_tests

# Unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
unit-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -L unit -j $(JOBS) --output-on-failure

test: deps format-check build
	$(MAKE) tidy
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure
	bash scripts/check-package.sh $(BUILD)
	$(MAKE) unit-asan
	$(MAKE) fuzz-smoke

# libFuzzer targets (fuzz/), built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer in a build directory of their own.
build-fuzz:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DVESSIN_WERROR=ON -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DVESSIN_BUILD_FUZZ=ON -DVESSIN_BUILD_TESTS=OFF -DVESSIN_SANITIZE=address,undefined \
	  $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target vessin_fuzz

# Every fuzz target for a short time from its seed corpus; any finding fails.
fuzz-smoke: build-fuzz
	FUZZ_PARALLEL=$(FUZZ_PARALLEL) bash scripts/fuzz.sh smoke $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS)

# The same until FUZZ_LONG_RUNS inputs per target, growing fuzz/corpus-run/
# across runs.
fuzz-long: build-fuzz
	FUZZ_LONG_RUNS=$(FUZZ_LONG_RUNS) FUZZ_PARALLEL=$(FUZZ_PARALLEL) bash scripts/fuzz.sh long $(FUZZ_BUILD) $(FUZZ_LONG_SECONDS)

# The crash-consistency test at CRASH_POINTS kill points over a repository of
# CRASH_FILES files per bulk application. Not part of the test command.
crash-long: build
	cd $(BUILD) && VESSIN_CRASH_POINTS=$(CRASH_POINTS) VESSIN_CRASH_FILES=$(CRASH_FILES) \
	  tests/vessin_e2e_tests --gtest_filter='Reliability.KilledApply*'

# The engine's unit tests and an apply of one wide graph level under
# ThreadSanitizer, in a build directory of its own; any report fails. Not part
# of the test command: it is a whole build of its own.
tsan:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DVESSIN_WERROR=ON -DVESSIN_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target vessin vessin_unit_tests vessin_e2e_tests
	bash scripts/tsan.sh $(TSAN_BUILD)

format:
	$(CLANG_FORMAT) -i $$(git ls-files '*.cpp' '*.hpp')

format-check:
	$(CLANG_FORMAT) --dry-run --Werror $$(git ls-files '*.cpp' '*.hpp')

# clang-tidy (.clang-tidy) over the C++ files that changed; `make tidy
# TIDY_SCOPE=all` checks every file.
TIDY_SCOPE ?= changed
tidy:
	bash scripts/tidy.sh $(BUILD) $(TIDY_SCOPE)

# The install tree and the Debian package of the build (scripts/check-package.sh).
package-check:
	bash scripts/check-package.sh $(BUILD)

# Only what the demo needs: the build packages and the binary, not the tests.
demo:
	bash scripts/install-deps.sh build
	cmake -S . -B $(BUILD) -G Ninja -DVESSIN_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target vessin
	bash scripts/demo.sh $(BUILD)/src/vessin

# Benchmarks in a Release build of their own.
bench:
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESSIN_BUILD_BENCH=ON \
	  -DVESSIN_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS) --target vessin_bench
	build-bench/bench/vessin_bench

# The whole-process suite: vessin against the floor programs and the peers at
# 500, 2,000 and 10,000 files (bench/run.sh; BENCH_* variables tune it).
BENCH_TOOLS := vessin gen_workload measure floor_copy floor_reapply floor_symlink floor_verify
bench-suite: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESSIN_BUILD_BENCH=ON \
	  -DVESSIN_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS) --target $(BENCH_TOOLS)
	bash bench/run.sh build-bench

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD)
