#!/usr/bin/env bash
# Whole-process benchmark suite: vessin against the floor programs and the
# everyday tools and peers, over generated workloads of 500, 2,000 and 10,000
# config files. Commands of one figure run interleaved (A B A B …) after one
# unrecorded warm-up round; each row gives the median wall and CPU time, the
# largest peak RSS, and the ratio to the figure's floor from the same rounds.
# A goals section follows. Never part of the test command.
#
# Usage: bench/run.sh BUILD_DIR      (a build with -DVESSIN_BUILD_BENCH=ON)
# Environment:
#   BENCH_SIZES      sizes to run                       (default "500 2000 10000")
#   BENCH_RUNS       recorded rounds per figure          (default 5)
#   BENCH_RUNS_LARGE recorded rounds at n >= 10000       (default 2)
#   BENCH_ANSIBLE    0 skips the ansible peer (n = 500)  (default 1)
#   BENCH_KEEP       1 keeps the work directory
#   BENCH_ONLY       runs only the figures whose name matches this
#                    extended regular expression   (default: all)
#
# vessin runs with HOME, XDG_CONFIG_HOME and XDG_STATE_HOME inside the work
# directory, with --configs-only and --no-pull: no package manager, no network,
# no Git. stow and ansible-core are installed with apt-get when missing (as
# root or through sudo); a peer that cannot be installed is reported as such.
set -euo pipefail

build=$(realpath "${1:?usage: run.sh BUILD_DIR}")
vessin_bin=$build/src/vessin
tools=$build/bench
sizes=${BENCH_SIZES:-500 2000 10000}
runs_small=${BENCH_RUNS:-5}
runs_large=${BENCH_RUNS_LARGE:-2}
with_ansible=${BENCH_ANSIBLE:-1}

for t in "$vessin_bin" "$tools/measure" "$tools/gen_workload" "$tools/floor_copy" \
  "$tools/floor_reapply" "$tools/floor_symlink" "$tools/floor_verify"; do
  [ -x "$t" ] || { echo "run.sh: missing $t (build with -DVESSIN_BUILD_BENCH=ON)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vessin-bench.XXXXXX")
if [ "${BENCH_KEEP:-0}" = 1 ]; then
  echo "# keeping $work" >&2
else
  trap 'rm -rf "$work"' EXIT
fi
results=$work/results
: >"$results"

# ---- peers ---------------------------------------------------------------

install_peer() { # package command
  command -v "$2" >/dev/null && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo -n)
  echo "# installing $1 for the peer comparison" >&2
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "$1" \
    >/dev/null 2>&1 || true
  command -v "$2" >/dev/null
}
have_stow=0
install_peer stow stow && have_stow=1
have_ansible=0
if [ "$with_ansible" = 1 ] && install_peer ansible-core ansible-playbook; then have_ansible=1; fi

# ---- commands --------------------------------------------------------------
# W is the current size's work directory; every command names a variant below it.

measure() {
  local line
  line=$("$tools/measure" "$@")
  if [ "${line##* }" != 0 ]; then
    echo "run.sh: command failed (exit ${line##* }): ${*}" >&2
    exit 1
  fi
  echo "${line% *}"
}
fresh() { rm -rf "$W/$1/home" "$W/$1/state"; mkdir -p "$W/$1/home"; }
clear_home() { rm -rf "$W/$1/home"; mkdir -p "$W/$1/home"; }
keep() { :; }
vessin_in() { # variant args...
  local d=$W/$1
  shift
  HOME=$d/home XDG_CONFIG_HOME=$d/config XDG_STATE_HOME=$d/state measure -- "$vessin_bin" "$@"
}
apply() { vessin_in "$1" apply --configs-only --no-pull; }
plan() { vessin_in "$1" plan; }
# Commands that exit 1 when they find differences.
measure_diff() {
  local line
  line=$("$tools/measure" "$@")
  case "${line##* }" in
    0 | 1) ;;
    *)
      echo "run.sh: command failed (exit ${line##* }): ${*}" >&2
      exit 1
      ;;
  esac
  echo "${line% *}"
}
vdiff() {
  local d=$W/$1
  HOME=$d/home XDG_CONFIG_HOME=$d/config XDG_STATE_HOME=$d/state measure_diff -- \
    "$vessin_bin" diff --no-pager
}
gitdiff() { measure_diff -- git diff --no-index --no-color "$W/$1/home" "$W/$1/want"; }
# The applied home kept as "want", then one line added to every file of home.
edited() {
  rm -rf "$W/$1/want"
  cp -a "$W/$1/home" "$W/$1/want"
  local f
  while IFS= read -r -d '' f; do echo "edited by hand" >>"$f"; done \
    < <(find "$W/$1/home" -type f -print0)
}
status() { vessin_in "$1" status; }
plan() { vessin_in "$1" plan; }
validate() { vessin_in "$1" validate --repo "$W/$1/repo"; }
status_count() { vessin_in "$1" status --count; }
version() { measure -- "$vessin_bin" version; }
true_cmd() { measure -- /bin/true; }
floor() { measure -- "$tools/$1" "$W/$2/manifest.tsv" "$W/$2/home"; }
verify() { measure -- "$tools/floor_verify" "$W/$1/state/vessin/state.json"; }
sums() { measure -- sha256sum --check --quiet "$W/$1/sums"; }
cp_rs() { measure -- cp -rs "$W"/"$1"/repo/apps/*/.config "$W/$1/home/"; }
stow_nf() {
  local apps=("$W/$1"/repo/apps/*)
  measure -- stow -d "$W/$1/repo/apps" -t "$W/$1/home" --no-folding --ignore='app\.yaml' \
    "${apps[@]##*/}"
}
ansible() {
  HOME=$W/$1/home ANSIBLE_LOCALHOST_WARNING=false ANSIBLE_NOCOLOR=1 measure -- \
    ansible-playbook -i localhost, -c local -e ansible_python_interpreter=/usr/bin/python3 \
    "$W/$1/ansible/playbook.yml"
}
# One recorded apply, so that re-apply and status have something to read.
applied() {
  fresh "$1"
  apply "$1" >/dev/null
  cut -f2 "$W/$1/manifest.tsv" | sed "s|^|$W/$1/home/|" | xargs -d '\n' sha256sum >"$W/$1/sums"
}

# ---- figures -----------------------------------------------------------------

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# figure NAME FLOOR_LABEL ROUNDS "label|prep|command" … — runs the commands
# interleaved, then appends one result row per label. Round 0 is the warm-up,
# left out when warmup=0 (the minutes-long peer runs).
warmup=1
figure() {
  local name=$1 floor_label=$2 rounds=$3
  shift 3
  [[ -z ${BENCH_ONLY:-} || $name =~ $BENCH_ONLY ]] || return 0
  local samples=$work/samples r entry label prep cmd line
  : >"$samples"
  for ((r = 1 - warmup; r <= rounds; r++)); do
    for entry in "$@"; do
      IFS='|' read -r label prep cmd <<<"$entry"
      $prep
      line=$($cmd)
      ((r == 0)) || echo "$label $line" >>"$samples"
    done
  done
  for entry in "$@"; do
    label=${entry%%|*}
    local wall cpu rss
    wall=$(awk -v l="$label" '$1 == l {print $2}' "$samples" | median)
    cpu=$(awk -v l="$label" '$1 == l {print $3}' "$samples" | median)
    rss=$(awk -v l="$label" '$1 == l && $4 > m {m = $4} END {print m}' "$samples")
    echo "$n $name $label $rounds $wall $cpu $rss $floor_label" >>"$results"
  done
}

run_size() {
  n=$1
  W=$work/n$n
  local rounds=$runs_small
  ((n < 10000)) || rounds=$runs_large
  for v in copy template symlink tree; do "$tools/gen_workload" "$v" "$n" "$W/$v"; done

  if ((n < 500)); then # the shell-prompt figure only
    applied copy
    figure status-count floor-verify "$rounds" \
      "vessin-count|keep|status_count copy" "floor-verify|keep|verify copy" \
      "sha256sum-c|keep|sums copy"
    # What every command pays before it does anything.
    figure start-up true "$rounds" "vessin-version|keep|version" "true|keep|true_cmd"
    return
  fi
  figure apply-copy floor-copy "$rounds" \
    "vessin|fresh copy|apply copy" "floor-copy|fresh copy|floor floor_copy copy"
  figure apply-template floor-copy "$rounds" \
    "vessin|fresh template|apply template" "floor-copy|fresh template|floor floor_copy template"
  figure apply-tree floor-copy "$rounds" \
    "vessin|fresh tree|apply tree" "floor-copy|fresh tree|floor floor_copy tree"
  local peers=("cp-rs|clear_home symlink|cp_rs symlink")
  ((have_stow)) && peers+=("stow|clear_home symlink|stow_nf symlink")
  figure apply-symlink floor-symlink "$rounds" \
    "vessin|fresh symlink|apply symlink" "floor-symlink|clear_home symlink|floor floor_symlink symlink" \
    "${peers[@]}"
  # validate checks every document and template; a pre-commit hook runs it.
  figure validate vessin-plan "$rounds" \
    "vessin-plan|keep|plan template" "vessin-valid|keep|validate template"
  applied copy
  figure reapply-copy floor-reapply "$rounds" \
    "vessin|keep|apply copy" "floor-reapply|keep|floor floor_reapply copy"
  figure status floor-verify "$rounds" \
    "vessin-status|keep|status copy" "vessin-count|keep|status_count copy" \
    "floor-verify|keep|verify copy" "sha256sum-c|keep|sums copy"
  figure diff-unchanged vessin-plan "$rounds" \
    "vessin-diff|keep|vdiff copy" "vessin-plan|keep|plan copy"
  edited copy
  figure diff-changed git-diff "$rounds" \
    "vessin-diff|keep|vdiff copy" "git-diff|keep|gitdiff copy"
  if ((n == 500 && have_ansible)); then
    warmup=0
    figure ansible-copy floor-copy 1 \
      "ansible|clear_home copy|ansible copy" "floor-copy|clear_home copy|floor floor_copy copy"
    figure ansible-template floor-copy 1 \
      "ansible|clear_home template|ansible template" \
      "floor-copy|clear_home template|floor floor_copy template"
    warmup=1
  fi
  rm -rf "$W"
}

# ---- report ------------------------------------------------------------------

machine() {
  local cpu cores mem kernel
  cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
  cores=$(nproc)
  mem=$(awk '/^MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)
  kernel=$(uname -r)
  echo "# machine: $cores cores ($cpu), $mem, Linux $kernel, load average $(cut -d' ' -f1-3 /proc/loadavg)"
}

report() {
  echo "# vessin benchmark suite, format 1"
  machine
  echo "# vessin $("$vessin_bin" version 2>&1 | head -1); runs: $runs_small (n >= 10000: $runs_large) after one warm-up round (ansible: one run, no warm-up)"
  echo "# times in ms (medians), peak RSS in KiB (largest of the runs), ratios = command / floor"
  awk '
    { key = $1 " " $2; if ($3 == $8) floor[key] = $5 " " $6; row[NR] = $0 }
    END {
      printf "%6s  %-16s  %-14s  %4s  %10s  %10s  %9s  %-13s  %7s  %7s\n",
        "n", "figure", "command", "runs", "wall_ms", "cpu_ms", "rss_kib", "floor", "x_wall", "x_cpu"
      for (i = 1; i <= NR; i++) {
        split(row[i], f, " ")
        key = f[1] " " f[2]
        split(floor[key], fl, " ")
        xw = fl[1] > 0 ? sprintf("%.2f", f[5] / fl[1]) : "-"
        xc = fl[2] > 0 ? sprintf("%.2f", f[6] / fl[2]) : "-"
        printf "%6d  %-16s  %-14s  %4d  %10.1f  %10.1f  %9d  %-13s  %7s  %7s\n",
          f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], xw, xc
      }
    }' "$results"
  goals
}

# Goals at n = 2000 (scaling: from 2000 to 10000 files, scaled to a tenfold
# step as 10^(log(t10000/t2000)/log(5)); memory at 10000).
goals() {
  echo
  echo "# goals"
  awk '
    { w[$1 " " $2 " " $3] = $5; r[$1 " " $2 " " $3] = $7 }
    { c[$1 " " $2 " " $3] = $6 }
    function ratio(a, b) { return (a in w && b in w && w[b] > 0) ? w[a] / w[b] : -1 }
    function ratio_cpu(a, b) { return (a in c && b in c && c[b] > 0) ? c[a] / c[b] : -1 }
    function goal(name, value, limit, unit,   ok) {
      if (value < 0) { printf "%-46s  %10s  %-10s  %s\n", name, "-", unit limit, "not measured"; return }
      ok = value <= limit ? "met" : "MISSED"
      printf "%-46s  %10.2f  %-10s  %s\n", name, value, unit limit, ok
    }
    function scale(fig, cmd,   a, b) {
      a = "2000 " fig " " cmd; b = "10000 " fig " " cmd
      if (!(a in w) || !(b in w) || w[a] <= 0) return -1
      return exp(log(w[b] / w[a]) / log(5) * log(10))
    }
    END {
      goal("start-up: vessin version / true, CPU", ratio_cpu("200 start-up vessin-version", "200 start-up true"), 3.0, "<= ")
      goal("status-count n=200: vessin / sha256sum-c", ratio("200 status-count vessin-count", "200 status-count sha256sum-c"), 1.0, "< ")
      goal("status-count n=200: vessin / floor-verify", ratio("200 status-count vessin-count", "200 status-count floor-verify"), 1.2, "<= ")
      goal("status: vessin-count / sha256sum-c", ratio("2000 status vessin-count", "2000 status sha256sum-c"), 1.0, "< ")
      goal("status: vessin-count / floor-verify", ratio("2000 status vessin-count", "2000 status floor-verify"), 1.2, "<= ")
      goal("status: vessin-status / sha256sum-c", ratio("2000 status vessin-status", "2000 status sha256sum-c"), 1.0, "< ")
      goal("apply-copy: vessin / floor-copy", ratio("2000 apply-copy vessin", "2000 apply-copy floor-copy"), 1.5, "<= ")
      goal("apply-template: vessin / floor-copy", ratio("2000 apply-template vessin", "2000 apply-template floor-copy"), 1.7, "<= ")
      goal("reapply-copy: vessin / floor-reapply", ratio("2000 reapply-copy vessin", "2000 reapply-copy floor-reapply"), 1.5, "<= ")
      goal("apply-symlink: vessin / cp-rs", ratio("2000 apply-symlink vessin", "2000 apply-symlink cp-rs"), 1.5, "<= ")
      goal("apply-symlink: vessin / stow", ratio("2000 apply-symlink vessin", "2000 apply-symlink stow"), 0.3, "<= ")
      goal("validate: vessin-valid / vessin-plan", ratio("2000 validate vessin-valid", "2000 validate vessin-plan"), 1.5, "<= ")
      goal("diff-unchanged: vessin-diff / vessin-plan", ratio("2000 diff-unchanged vessin-diff", "2000 diff-unchanged vessin-plan"), 1.3, "<= ")
      goal("diff-changed: vessin-diff / git-diff", ratio("2000 diff-changed vessin-diff", "2000 diff-changed git-diff"), 3.0, "<= ")
      k = "200 status-count vessin-count"
      printf "%-46s  %10s  %-10s  %s\n", "status --count at n=200 (ms, median)", (k in w) ? sprintf("%.1f", w[k]) : "-", "", "for the prompt"
      goal("scaling x10: apply-copy vessin", scale("apply-copy", "vessin"), 10.5, "<= ")
      goal("scaling x10: apply-symlink vessin", scale("apply-symlink", "vessin"), 10.5, "<= ")
      goal("scaling x10: reapply-copy vessin", scale("reapply-copy", "vessin"), 10.5, "<= ")
      goal("scaling x10: status vessin-status", scale("status", "vessin-status"), 10.5, "<= ")
      goal("scaling x10: status vessin-count", scale("status", "vessin-count"), 10.5, "<= ")
      m = -1
      for (k in r) { split(k, f, " "); if (f[1] == 10000 && f[3] ~ /^vessin/ && r[k] > m) m = r[k] }
      goal("peak RSS at n=10000, any vessin command (MiB)", m < 0 ? -1 : m / 1024, 48, "<= ")
    }' "$results"
}

for s in 200 $sizes; do
  echo "# n=$s" >&2
  run_size "$s"
done
report
