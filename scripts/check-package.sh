#!/usr/bin/env bash
# Checks both ways of installing vessin from a finished build directory:
# `cmake --install` into a temporary prefix, and the Debian package from
# `cpack -G DEB` unpacked with `dpkg -x`. Each must hold the binary (which
# must run and print its version), the three completion scripts and a man
# page per command; the package must declare its library dependencies.
# Usage: check-package.sh [build-dir]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

# check ROOT PREFIX ZSH_DIR: every file under ROOT/PREFIX, and the binary runs.
check() {
  local root=$1 prefix=$2 zsh_dir=$3 f
  local want=(
    bin/vessin
    share/bash-completion/completions/vessin
    "$zsh_dir/_vessin"
    share/fish/vendor_completions.d/vessin.fish
    share/man/man1/vessin.1
  )
  # a page for every one the build generated from the command definitions
  for f in "$build"/shell/man1/*.1; do
    want+=("share/man/man1/$(basename "$f")")
  done
  if [ "${#want[@]}" -lt 20 ]; then
    echo "check-package: too few man pages in $build/shell/man1" >&2
    fail=1
  fi
  for f in "${want[@]}"; do
    if [ ! -s "$root$prefix/$f" ]; then
      echo "check-package: missing $prefix/$f" >&2
      fail=1
    fi
  done
  local version
  version=$("$root$prefix/bin/vessin" --version)
  if [[ ! $version =~ ^snapshot-[0-9a-f]{8}$ ]]; then
    echo "check-package: $prefix/bin/vessin --version printed '$version'" >&2
    fail=1
  fi
  echo "check-package: $root$prefix: vessin $version"
  (cd "$root" && find . -type f | sort | sed 's|^\./|  /|')
}

echo "check-package: cmake --install --prefix $work/prefix"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
check "$work/prefix" "" share/zsh/site-functions

echo "check-package: cpack -G DEB"
(cd "$build" && cpack -G DEB -B "$work/pkg" >/dev/null)
deb=$(find "$work/pkg" -maxdepth 1 -name 'vessin_*.deb' | head -n 1)
if [ -z "$deb" ]; then
  echo "check-package: cpack made no .deb" >&2
  exit 1
fi
echo "check-package: $(basename "$deb")"
depends=$(dpkg-deb --field "$deb" Depends)
echo "  Depends: $depends"
for lib in libgit2 libcurl libarchive libyaml libfmt libssl libinih libtomlplusplus git; do
  if [[ $depends != *"$lib"* ]]; then
    echo "check-package: Depends lacks $lib" >&2
    fail=1
  fi
done
dpkg -x "$deb" "$work/root"
check "$work/root" /usr share/zsh/vendor-completions

if [ "$fail" -ne 0 ]; then
  echo "check-package: FAILED" >&2
  exit 1
fi
echo "check-package: ok"
