#!/usr/bin/env bash
# Cross-builds kzhttp for 32-bit Windows (kzhttp.dll, kzget.exe, the
# examples and the tests) with mingw-w64, and runs the tests under Wine in a
# fresh 32-bit prefix against the loopback servers (the scripted servers
# inside the tests; nginx natively, through the ctest fixture).
#   scripts/test-windows.sh [--build-dir DIR] [-L LABELS] [-R REGEX] [-E REGEX]
# KZHTTP_WERROR=ON in the environment makes every warning an error (CI sets it).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build-win
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$2"; shift 2 ;;
    -L|-R|-E) ctest_args+=("$1" "$2"); shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [-L LABELS] [-R REGEX] [-E REGEX]" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh --windows
jobs=$(nproc)

# A prefix of this run only, removed with its server at the end. It is made
# before the build: test discovery runs every test program under Wine while
# the build goes on.
KZHTTP_WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/kzhttp-wine.XXXXXX")/prefix
export KZHTTP_WINEPREFIX
cleanup() {
  WINEPREFIX=$KZHTTP_WINEPREFIX wineserver -k 2>/dev/null || true
  rm -rf "$(dirname "$KZHTTP_WINEPREFIX")"
}
trap cleanup EXIT
scripts/wine-run.sh --boot

cmake -S . -B "$build_dir" --toolchain cmake/mingw-w64-i686.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKZHTTP_BUILD_TESTS=ON -DKZHTTP_BUILD_TOOLS=ON -DKZHTTP_BUILD_EXAMPLES=ON \
      -DKZHTTP_WERROR="${KZHTTP_WERROR:-OFF}" >/dev/null
cmake --build "$build_dir" -j "$jobs"
# Under load a Wine process now and then dies of a segmentation fault of
# Wine's own, before or after the test (about 1 in 300 here; a test run again
# alone has never failed): a failed test is run once more.
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --repeat until-pass:2 "${ctest_args[@]}"
