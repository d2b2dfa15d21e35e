#!/usr/bin/env bash
# The main job on the bundled example: the example repository becomes a Git
# checkout (cloned from a local bare remote, so the automatic pull works
# offline), `vessin apply` materialises it into a sandbox directory that
# stands in for the home directory, and `vessin status` reports on the result.
# Everything happens below one temporary directory: the real home directory,
# the real state file and the package database are never touched (the run is
# --configs-only, so no package is installed).
#
# Usage: demo.sh path/to/vessin   (VESSIN_DEMO_KEEP=1 keeps the directory)
set -euo pipefail

bin=$(realpath "${1:?usage: demo.sh path/to/vessin}")
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vessin-demo.XXXXXX")
if [ "${VESSIN_DEMO_KEEP:-}" = 1 ]; then
  echo "demo: keeping $work"
else
  trap 'rm -rf "$work"' EXIT
fi

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# A repository with one commit, published to a bare remote and cloned back.
git_quiet() { git -c user.name=demo -c user.email=demo@example.invalid \
  -c init.defaultBranch=main -c advice.detachedHead=false "$@"; }
cp -r "$src/examples" "$work/seed"
git_quiet -C "$work/seed" init -q
git_quiet -C "$work/seed" add -A
git_quiet -C "$work/seed" commit -q -m "example configuration"
git_quiet clone -q --bare "$work/seed" "$work/origin.git"
git_quiet clone -q "$work/origin.git" "$work/repo"

# The user configuration names the checkout and the demo machine. HOME and
# XDG_STATE_HOME point into the work directory for every command below.
mkdir -p "$work/config/vessin" "$work/home"
cat >"$work/config/vessin/config.yaml" <<EOF
repo:
    path: $work/repo
machine: demo
EOF
export XDG_CONFIG_HOME="$work/config"
export HOME="$work/home"
export XDG_STATE_HOME="$work/home/.local/state"
# The machine's signing key is an "env" secret.
export VESSIN_DEMO_SIGNING_KEY="DEMO-KEY-0xC0FFEE"
sandbox="$work/sandbox"

step "vessin apply --render-to $sandbox --configs-only"
"$bin" apply --render-to "$sandbox" --configs-only

step "the sandbox"
(cd "$sandbox" && find . -path ./.local -prune -o \( -type f -o -type l \) -print | sort |
  while read -r f; do
    if [ -L "$f" ]; then echo "$f -> $(readlink "$f")"; else echo "$f"; fi
  done)

step "~/.gitconfig (template: app, profile and machine vars, env secret)"
cat "$sandbox/.gitconfig"

step "vessin status (state of the sandbox run)"
XDG_STATE_HOME="$sandbox/.local/state" "$bin" status

step "second apply: nothing rewritten"
"$bin" apply --render-to "$sandbox" --configs-only
