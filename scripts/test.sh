#!/usr/bin/env bash
# Installs what is missing, builds kzhttp with its tests, and runs them.
#   scripts/test.sh [--sanitize address,undefined|thread] [--build-dir DIR] [-L LABELS] [-LE LABELS] [-R REGEX]
# KZHTTP_WERROR=ON in the environment makes every warning an error (CI sets it).
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
build_dir=build
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    -L|-LE|-R|-E) ctest_args+=("$1" "$2"); shift 2 ;;
    *) echo "usage: $0 [--sanitize LIST] [--build-dir DIR] [-L LABELS] [-LE LABELS] [-R REGEX] [-E REGEX]" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh
jobs=$(nproc)
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKZHTTP_BUILD_TESTS=ON \
      -DKZHTTP_SANITIZE="$sanitize" -DKZHTTP_BUILD_BENCHMARKS=ON -DKZHTTP_WERROR="${KZHTTP_WERROR:-OFF}" \
      -DKZHTTP_BUILD_TOOLS=ON -DKZHTTP_BUILD_EXAMPLES=ON >/dev/null
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"
