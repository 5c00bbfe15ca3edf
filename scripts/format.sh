#!/usr/bin/env bash
# Formats the tracked C++ sources with clang-format 14 and .clang-format.
#   scripts/format.sh [--check] [FILE...]
# --check changes nothing: it lists the files whose layout differs and fails
# when there are any. Without FILEs: every tracked .cpp and .h file.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
files=()
while [ $# -gt 0 ]; do
  case "$1" in
    --check) check=1; shift ;;
    -*) echo "usage: $0 [--check] [FILE...]" >&2; exit 2 ;;
    *) files+=("$1"); shift ;;
  esac
done

# Another version of clang-format lays some constructs out differently.
formatter=clang-format-14
command -v "$formatter" >/dev/null || bash scripts/setup.sh --lint
if [ ${#files[@]} -eq 0 ]; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
fi
[ ${#files[@]} -gt 0 ] || { echo "format.sh: no C++ files found" >&2; exit 1; }

if [ "$check" -eq 0 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" "$formatter" -i --style=file
  exit 0
fi
# Files in parallel, each compared with its formatted form; the names of
# those that differ, sorted.
mapfile -t unformatted < <(printf '%s\0' "${files[@]}" |
  xargs -0 -n 16 -P "$(nproc)" sh -c 'for f; do "$0" --style=file "$f" | cmp -s "$f" - || echo "$f"; done' "$formatter" |
  sort)
if [ ${#unformatted[@]} -gt 0 ]; then
  printf 'format.sh: not formatted: %s\n' "${unformatted[@]}" >&2
  echo "format.sh: ${#unformatted[@]} file(s); run scripts/format.sh to format them" >&2
  exit 1
fi
echo "format.sh: ${#files[@]} files formatted"
