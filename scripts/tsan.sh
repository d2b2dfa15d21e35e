#!/usr/bin/env bash
# Runs, from a ThreadSanitizer build, every unit test suite of the engine and
# the graph runner (the suites declared under tests/unit/engine and
# tests/unit/dag), the end-to-end apply of one wide graph level, and the
# overlapping, killed and interrupted applies. Reports from every process,
# including the vessin children the end-to-end tests start, go to files in a
# scratch directory; any report fails the run.
#
#   scripts/tsan.sh <tsan-build-dir>
set -euo pipefail
build=${1:?usage: tsan.sh <tsan-build-dir>}
src=$(cd "$(dirname "$0")/.." && pwd)

suites=$(grep -ho '^TEST[_FP]*([A-Za-z0-9_]*' "$src"/tests/unit/engine/*_test.cpp \
  "$src"/tests/unit/dag/*_test.cpp | sed 's/.*(//' | sort -u | sed 's/$/.*/' | paste -sd: -)

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
export TSAN_OPTIONS="second_deadlock_stack=1 log_path=$reports/report ${TSAN_OPTIONS:-}"

status=0
"$build/tests/vessin_unit_tests" --gtest_filter="$suites" || status=1
"$build/tests/vessin_e2e_tests" --gtest_filter='Reliability.*:Cancel.*' || status=1

if compgen -G "$reports/report*" >/dev/null; then
  cat "$reports"/report*
  echo "tsan: $(ls "$reports" | wc -l) report file(s)" >&2
  status=1
fi
exit $status
