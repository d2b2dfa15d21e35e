#!/usr/bin/env bash
# What the undo journal adds to a first apply: N config files (default
# 2,000) copied into an empty HOME, with the journal kept (journal_runs: 10)
# and turned off (journal_runs: 0), interleaved A B A B … after one warm-up
# round. Prints the median wall time of each and their ratio. Never part of
# the test command.
#
# Usage: bench/journal_overhead.sh VESSIN_BINARY [N] [ROUNDS]
set -euo pipefail

bin=$(realpath "${1:?usage: journal_overhead.sh VESSIN_BINARY [N] [ROUNDS]}")
n=${2:-2000}
rounds=${3:-7}
work=$(mktemp -d "${TMPDIR:-/tmp}/vessin-journal-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

repo=$work/repo
mkdir -p "$repo/machines" "$repo/profiles" "$repo/apps/many/files"
echo "profile: bench" >"$repo/machines/box.yaml"
printf 'name: bench\napplications:\n    - many\n' >"$repo/profiles/bench.yaml"
{
  printf 'name: many\nconfigs:\n'
  for i in $(seq 1 "$n"); do
    printf 'line %d of a config file\n' "$i" >"$repo/apps/many/files/f$i.conf"
    printf '    - strategy: copy\n      src: files/f%d.conf\n      dst: ~/cfg/%d/f%d.conf\n' \
      "$i" $((i % 50)) "$i"
  done
} >"$repo/apps/many/app.yaml"

one() { # journal_runs
  rm -rf "$work/home" "$work/state" "$work/config"
  mkdir -p "$work/home" "$work/config/vessin"
  printf 'repo:\n    path: %s\nmachine: box\njournal_runs: %s\n' "$repo" "$1" \
    >"$work/config/vessin/config.yaml"
  local start end
  start=$(date +%s%N)
  HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state \
    "$bin" apply --configs-only --no-pull >/dev/null 2>&1
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

one 10 >/dev/null
one 0 >/dev/null
: >"$work/on"
: >"$work/off"
for _ in $(seq 1 "$rounds"); do
  one 10 >>"$work/on"
  one 0 >>"$work/off"
done
on=$(median <"$work/on")
off=$(median <"$work/off")
awk -v n="$n" -v r="$rounds" -v on="$on" -v off="$off" 'BEGIN {
  printf "first apply, %d files, median of %d rounds\n", n, r
  printf "  journal on    %8.1f ms\n", on / 1000
  printf "  journal off   %8.1f ms\n", off / 1000
  printf "  overhead      %+7.1f %%\n", (on / off - 1) * 100
}'
