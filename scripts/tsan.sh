#!/usr/bin/env bash
# Runs, from a ThreadSanitizer build, every unit test suite of the engine and
# the graph runner (the suites declared under tests/unit/engine and
# tests/unit/dag) and the end-to-end apply of one wide graph level. A report
# stops the process with status 66, which fails the run.
#
#   scripts/tsan.sh <tsan-build-dir>
set -euo pipefail
build=${1:?usage: tsan.sh <tsan-build-dir>}
src=$(cd "$(dirname "$0")/.." && pwd)

suites=$(grep -ho '^TEST[_FP]*([A-Za-z0-9_]*' "$src"/tests/unit/engine/*_test.cpp \
  "$src"/tests/unit/dag/*_test.cpp | sed 's/.*(//' | sort -u | sed 's/$/.*/' | paste -sd: -)

export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
"$build/tests/vessin_unit_tests" --gtest_filter="$suites"
"$build/tests/vessin_e2e_tests" --gtest_filter='Reliability.WideLevel*'
