#!/usr/bin/env bash
# The exported ABI of libkzhttp.so against the recorded one (abi/libkzhttp.abi).
#   scripts/abi.sh --check [--build-dir DIR]
#   scripts/abi.sh --update [--build-dir DIR]
# Both build the shared library alone in one fixed configuration (g++,
# RelWithDebInfo: -O2 -g; default DIR build-abi) and describe it with abidw
# (Debian's abigail-tools): the exported functions and variables, and every
# type they reach, private members of the exported classes included.
# --check compares that with the recorded baseline (abidiff) and fails on any
# difference, added functions included. --update rewrites the baseline; an
# intended change commits it together with the change (and, when abidiff
# called it incompatible, with a new SOVERSION: CONTRIBUTING.md "ABI").
set -euo pipefail
cd "$(dirname "$0")/.."

mode=""
build_dir=build-abi
while [ $# -gt 0 ]; do
  case "$1" in
    --check|--update) mode="${1#--}"; shift ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    *) mode=""; break ;;
  esac
done
[ -n "$mode" ] || { echo "usage: $0 --check|--update [--build-dir DIR]" >&2; exit 2; }

baseline=abi/libkzhttp.abi
bash scripts/setup.sh --abi
# The configuration is fixed: another compiler, build type or option set
# describes the same sources with other types and symbols.
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DBUILD_SHARED_LIBS=ON \
      -DKZHTTP_BUILD_TESTS=OFF -DKZHTTP_BUILD_TOOLS=OFF -DKZHTTP_BUILD_EXAMPLES=OFF \
      -DKZHTTP_BUILD_BENCHMARKS=OFF -DKZHTTP_INSTALL=OFF \
      -DKZHTTP_WERROR="${KZHTTP_WERROR:-OFF}" >/dev/null
cmake --build "$build_dir" -j"${KZHTTP_ABI_JOBS:-8}" --target kzhttp >/dev/null
# The link the build has just made names the library of this version (an
# earlier version's file may still be in DIR).
library=$(readlink -f "$build_dir/libkzhttp.so" || true)
[ -f "$library" ] || { echo "abi.sh: no libkzhttp.so in $build_dir" >&2; exit 1; }
soname=$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')

# Locations are kept short (file:line) so that the baseline does not depend
# on where the tree was checked out.
describe() {
  abidw --exported-interfaces-only --short-locs --no-comp-dir-path --no-corpus-path "$library"
}

if [ "$mode" = update ]; then
  describe >"$baseline.new"
  mv "$baseline.new" "$baseline"
  echo "abi.sh: $baseline rewritten from $library ($soname)"
  exit 0
fi

[ -f "$baseline" ] || { echo "abi.sh: no baseline $baseline (scripts/abi.sh --update)" >&2; exit 1; }
current=$(mktemp "${TMPDIR:-/tmp}/kzhttp-abi.XXXXXX")
trap 'rm -f "$current"' EXIT
describe >"$current"
status=0
# --harmless: a new enumerator or a renamed typedef counts too, so that the
# baseline always describes the library as it is.
report=$(abidiff --harmless "$baseline" "$current" 2>&1) || status=$?
# abidiff's status is a bit set: 1 an error, 2 a usage error, 4 a change,
# 8 an incompatible change.
if [ "$status" -ne 0 ]; then
  echo "$report" >&2
  if [ $((status & 3)) -ne 0 ]; then
    echo "abi.sh: abidiff failed (status $status)" >&2
    exit 1
  fi
  if [ $((status & 8)) -ne 0 ]; then
    echo "abi.sh: the exported ABI changed incompatibly against $baseline ($soname)." >&2
  else
    echo "abi.sh: the exported ABI changed against $baseline ($soname)." >&2
  fi
  echo "abi.sh: if the change is intended: when a program built against the old library can no" >&2
  echo "abi.sh: longer use the new one (a symbol removed or changed, an exported class's size or" >&2
  echo "abi.sh: layout changed), bump the project VERSION's major (SOVERSION); then run" >&2
  echo "abi.sh: scripts/abi.sh --update and commit the baseline in the same commit." >&2
  exit 1
fi
echo "abi.sh: $library ($soname) matches $baseline"
