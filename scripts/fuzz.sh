#!/usr/bin/env bash
# Runs libFuzzer targets of a fuzz build, each for a fixed time, starting from
# its seed corpus in fuzz/corpus/<target>. Fails when any target reports a
# crash, a leak, a sanitizer finding or an input slower than the per-input
# timeout; the input is kept under <build>/fuzz-findings/<target>/.
#
#   scripts/fuzz.sh smoke <build-dir> <seconds> [target...]
#     a fresh scratch corpus per run (nothing is kept), a fixed seed and at
#     most FUZZ_SMOKE_RUNS inputs (20000) per target, which keeps runs short
#     and much alike; <seconds> caps each target on a slow machine
#   scripts/fuzz.sh long <build-dir> <seconds> [target...]
#     at most FUZZ_LONG_RUNS inputs (10,000,000) per target, <seconds> a cap;
#     grows fuzz/corpus-run/<target> across runs (not tracked by git); copy
#     interesting inputs into fuzz/corpus/<target> by hand
#
# FUZZ_PARALLEL targets (1) run at once, each a process of its own. With
# FUZZ_FORK=N, each target runs as N worker processes that share its corpus
# (libFuzzer's fork mode); the runs counted are the workers' together.
set -uo pipefail

mode=${1:?usage: fuzz.sh smoke|long <build-dir> <seconds> [target...]}
build=${2:?missing build directory}
seconds=${3:?missing seconds per target}
shift 3
src=$(cd "$(dirname "$0")/.." && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$src"/fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$f" .cpp)")
  done
fi

findings="$build/fuzz-findings"
logs="$build/fuzz-logs"
mkdir -p "$findings" "$logs"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vessin-fuzz-corpus.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

# libFuzzer's closing statistics line "stat::<name>: <value>".
stat() { sed -n "s/^stat::$1: *//p" "$2" | tail -1; }
# In fork mode the parent's last status line "#<runs>: ... time: <s>s ..."
# holds the totals (its exec/s is the last worker's); the stat lines are a
# single worker's.
forkStat() {
  local line runs secs
  line=$(grep -a '^#[0-9]*: cov:' "$2" | tail -1)
  runs=$(sed -n 's/^#\([0-9]*\):.*/\1/p' <<<"$line")
  secs=$(sed -n 's/.* time: \([0-9]*\)s.*/\1/p' <<<"$line")
  case $1 in
    runs) echo "$runs" ;;
    speed) [ -n "$runs" ] && [ "${secs:-0}" -gt 0 ] && echo $((runs / secs)) ;;
  esac
}
fork=${FUZZ_FORK:-0}

# Runs one target; its one-line result goes to standard output, a failure's
# details to standard error, and the exit status says whether it failed.
run_target() {
  local t=$1 exe="$build/fuzz/$1" corpus limits log rc runs speed
  if [ ! -x "$exe" ]; then
    echo "fuzz: $t: not built ($exe)" >&2
    return 1
  fi
  if [ "$mode" = long ]; then
    corpus="$src/fuzz/corpus-run/$t"
    limits=(-runs="${FUZZ_LONG_RUNS:-10000000}")
  else
    corpus="$scratch/$t"
    limits=(-seed=1 -runs="${FUZZ_SMOKE_RUNS:-20000}")
  fi
  [ "$fork" -gt 0 ] && limits+=(-fork="$fork")
  mkdir -p "$corpus" "$findings/$t"
  log="$logs/$t.log"
  # New inputs go to the first directory; the seeds are only read.
  "$exe" "${limits[@]}" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/$t/" "$corpus" "$src/fuzz/corpus/$t" </dev/null >"$log" 2>&1
  rc=$?
  if [ "$fork" -gt 0 ]; then
    runs=$(forkStat runs "$log")
    speed=$(forkStat speed "$log")
  else
    runs=$(stat number_of_executed_units "$log")
    speed=$(stat average_exec_per_sec "$log")
  fi
  if [ $rc -ne 0 ]; then
    echo "fuzz: $t: FAILED (exit $rc) after ${runs:-?} runs; log $log" >&2
    grep -E 'ERROR|SUMMARY|fuzz property broken|Test unit written' "$log" | head -20 >&2
    return 1
  fi
  echo "fuzz: $t: ${runs:-?} runs (${speed:-?}/s), corpus $(ls "$corpus" | wc -l) new inputs"
}

# Each target's report is kept apart and printed whole once it is done, so
# that parallel runs do not interleave their lines.
parallel=${FUZZ_PARALLEL:-1}
results="$scratch/results"
mkdir -p "$results"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n; done
  { run_target "$t" || touch "$results/$t.failed"; } >"$results/$t.out" 2>"$results/$t.err" &
done
wait

failed=()
for t in "${targets[@]}"; do
  cat "$results/$t.out"
  cat "$results/$t.err" >&2
  [ -e "$results/$t.failed" ] && failed+=("$t")
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: findings in: ${failed[*]}" >&2
  exit 1
fi
