#!/usr/bin/env bash
# Installs what building and testing kzhttp needs on a Debian machine
# (as root, or through sudo). Installs nothing that is already there.
#   scripts/setup.sh [--abi] [--bench] [--fuzz] [--lint] [--windows]
#   --abi: abigail-tools (abidw, abidiff: scripts/abi.sh);
#   --bench: also what bench/plot.sh draws with; --fuzz: clang and libFuzzer (tests/fuzz/run.sh);
#   --lint: clang-format and clang-tidy (scripts/format.sh, scripts/tidy.sh);
#   --windows: the mingw-w64 cross-compiler, Windows zlib and 32-bit Wine (scripts/test-windows.sh)
set -euo pipefail

# cpp-httplib is a peer of the benchmarks, which the test build compiles too.
packages=(cmake make g++ pkg-config libgtest-dev zlib1g-dev libcurl4-openssl-dev
          nginx-light tinyproxy openssl ca-certificates curl python3 time libcpp-httplib-dev)
apt_options=()
for option in "$@"; do
  case "$option" in
    --abi) packages+=(abigail-tools) ;;
    --bench) packages+=(gnuplot-nox) ;;
    --fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
    --lint) packages+=(clang-14 clang-format-14 clang-tidy-14) ;;
    --windows)
      # googletest's sources come with libgtest-dev (/usr/src/googletest).
      packages+=(g++-mingw-w64-i686 mingw-w64-i686-dev libz-mingw-w64-dev wine wine32:i386)
      # Wine's recommendations (fonts, sound, graphics drivers) are not needed.
      apt_options+=(--no-install-recommends)
      if ! dpkg --print-foreign-architectures | grep -qx i386; then
        if [ "$(id -u)" -eq 0 ]; then dpkg --add-architecture i386; else sudo dpkg --add-architecture i386; fi
      fi ;;
    *) echo "usage: $0 [--abi] [--bench] [--fuzz] [--lint] [--windows]" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${apt_options[@]}" "${missing[@]}" >/dev/null
fi
