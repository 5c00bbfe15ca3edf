#!/usr/bin/env bash
# Runs clang-tidy 14 (.clang-tidy) over the library's own sources (platform,
# foundation, serialization, transport, client) and the headers they
# include, in parallel; fails on any finding.
#   scripts/tidy.sh [--build-dir DIR] [PATH]
# PATH narrows the sources to those under it (e.g. client/ or
# platform/winhttp_api.cpp). The compile database comes
# from a clang configuration of the library alone in DIR (default build-tidy);
# nothing is built.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build-tidy
filter=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$2"; shift 2 ;;
    -*) echo "usage: $0 [--build-dir DIR] [PATH]" >&2; exit 2 ;;
    *) filter="$1"; shift ;;
  esac
done

bash scripts/setup.sh --lint
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
      -DKZHTTP_BUILD_TESTS=OFF -DKZHTTP_BUILD_TOOLS=OFF -DKZHTTP_BUILD_EXAMPLES=OFF \
      -DKZHTTP_BUILD_BENCHMARKS=OFF -DKZHTTP_INSTALL=OFF >/dev/null

# The library's objects are the only sources in this configuration; check
# that the database has them all, so that none is skipped unseen.
root=$(pwd)
sources=$(grep -c '"file": "'"$root"'/\(platform\|foundation\|serialization\|transport\|client\)/' \
          "$build_dir/compile_commands.json" || true)
[ "$sources" -gt 0 ] || { echo "tidy.sh: no library sources in $build_dir/compile_commands.json" >&2; exit 1; }
echo "tidy.sh: $sources sources"

regex="^$root/(platform|foundation|serialization|transport|client)/.*\\.cpp\$"
if [ -n "$filter" ]; then
  case "$filter" in
    platform/*|foundation/*|serialization/*|transport/*|client/*) regex="^$root/$filter.*\\.cpp\$" ;;
    *) echo "tidy.sh: $filter is not in the library's sources" >&2; exit 2 ;;
  esac
fi
log=$(mktemp "${TMPDIR:-/tmp}/kzhttp-tidy.XXXXXX")
trap 'rm -f "$log"' EXIT
status=0
run-clang-tidy-14 -p "$build_dir" -j "$(nproc)" -quiet "$regex" >"$log" 2>&1 || status=$?
sed -i -r 's/\x1b\[[0-9;]*m//g' "$log"  # it colours its output
# One line per finding (a header's findings come once per source that includes it).
findings=$(grep -E '^/.*: (warning|error): ' "$log" | sort -u || true)
if [ "$status" -ne 0 ] || [ -n "$findings" ]; then
  grep -vE '^(clang-tidy-14 |[0-9]+ warnings? (and [0-9]+ errors? )?generated|Suppressed|Use -header-filter)' "$log" >&2 || true
  echo "tidy.sh: $(grep -c . <<<"$findings") finding(s)" >&2
  exit 1
fi
echo "tidy.sh: no findings"
