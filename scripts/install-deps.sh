#!/usr/bin/env bash
# Installs every Debian package that building and testing vessin needs;
# `install-deps.sh build` only those the binary needs.
# Idempotent: when everything is already installed it does nothing.
set -euo pipefail

# What building the binary needs (`install-deps.sh build`, for the demo)...
build_packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libfmt-dev libcli11-dev libyaml-dev nlohmann-json3-dev
  libgit2-dev libcurl4-openssl-dev libarchive-dev libssl-dev
  libtomlplusplus-dev libinih-dev  # owned keys in TOML and INI files
  # Configuring looks for these even when only the binary is built. libxml2
  # reads the launchd agent's property list back in a test.
  libgtest-dev libgmock-dev libxml2-dev
)
# ...and what the tests, the checks and the benchmarks need on top.
packages=(
  "${build_packages[@]}"
  clang-14 clang-format-14 clang-tidy-14 libclang-rt-14-dev
  libbenchmark-dev
  gpg  # the apt key tests run the real dearmoring
  golang-go golang-gopkg-yaml.v3-dev
  age pass keepassxc  # the secret stores the tests drive for real
  systemd prometheus  # systemd-analyze and promtool check the agent's files
  bash-completion zsh fish  # the completion scripts are run and parsed by the shells
  groff-base  # the generated man pages are formatted in a test
  dpkg-dev  # dpkg-shlibdeps finds the .deb's library dependencies
  bsdutils  # script(1) gives the progress-line test a terminal
)

if [ "${1:-}" = build ]; then
  packages=("${build_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
