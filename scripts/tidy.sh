#!/usr/bin/env bash
# Runs clang-tidy with the checks in .clang-tidy over the C++ files that
# changed, using the compile commands of a build directory:
#   scripts/tidy.sh BUILD          files changed since TIDY_BASE when it is set,
#                                  else since the branch left origin/main, else
#                                  in the last commit (a fresh clone of main);
#                                  uncommitted edits always count
#   scripts/tidy.sh BUILD all      every file
# A header is checked through the source file of the same name, or else
# through the first source file that includes it.
set -euo pipefail
build=${1:-build}
scope=${2:-changed}
cd "$(dirname "$0")/.."
root=$(pwd)
tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)
db="$build/compile_commands.json"
[ -f "$db" ] || { echo "tidy: $db missing; build first" >&2; exit 1; }

# Source files the build compiles (the only ones clang-tidy can check).
mapfile -t known < <(python3 -c 'import json,sys; [print(e["file"]) for e in json.load(open(sys.argv[1]))]' "$db" |
  grep -E "^$root/(src|tests|bench|fuzz)/" | sort -u)

if [ "$scope" = all ]; then
  files=("${known[@]}")
else
  if [ -n "${TIDY_BASE:-}" ]; then
    base=$TIDY_BASE
  elif git rev-parse -q --verify origin/main >/dev/null &&
    [ "$(git merge-base HEAD origin/main)" != "$(git rev-parse HEAD)" ]; then
    base=$(git merge-base HEAD origin/main)
  elif git rev-parse -q --verify HEAD~1 >/dev/null; then
    base=HEAD~1
  else
    base=$(git hash-object -t tree /dev/null)
  fi
  mapfile -t changed < <({ git diff --name-only --diff-filter=ACMR "$base" -- '*.cpp' '*.hpp'
    git ls-files --others --exclude-standard -- '*.cpp' '*.hpp'; } | sort -u)
  files=()
  for f in "${changed[@]}"; do
    abs="$root/$f"
    case "$f" in
      *.hpp)
        pair="${abs%.hpp}.cpp"
        if printf '%s\n' "${known[@]}" | grep -qxF "$pair"; then
          abs=$pair
        else
          inc=${f#src/}
          abs=$(grep -lF "#include \"$inc\"" "${known[@]}" 2>/dev/null | head -n1 || true)
        fi
        ;;
    esac
    [ -n "$abs" ] && printf '%s\n' "${known[@]}" | grep -qxF "$abs" && files+=("$abs")
  done
fi

mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u | sed '/^$/d')
if [ ${#files[@]} -eq 0 ]; then
  echo "tidy: no changed C++ files to check"
  exit 0
fi
echo "tidy: checking ${#files[@]} files"
pattern=$(printf '%s\n' "${files[@]}" | sed 's/[.[\*^$+?(){}|]/\\&/g' | paste -sd '|')
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if "$tidy" -p "$build" -j "${JOBS:-$(nproc)}" -quiet "^($pattern)\$" >"$log" 2>&1; then
  echo "tidy: clean"
else
  grep -vE '^(clang-tidy|clang-apply-replacements|[0-9]+ warnings? (generated|and)|Suppressed [0-9]+ warnings|Use -header-filter)' "$log" >&2 || true
  echo "tidy: findings above" >&2
  exit 1
fi
