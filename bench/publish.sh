#!/bin/bash
# Puts one run of bench/run.sh into BENCHMARKS.md.
#
#   bench/publish.sh [RESULTS_DIR]   (default build-bench/bench-results)
#
# Copies the run's results.tsv and summary.txt into bench/figures/, draws
# the SVG pictures there (bench/plot.sh) and replaces the figures between the
# "figures begin" and "figures end" markers of BENCHMARKS.md with the run's
# header and its Markdown table.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RESULTS_DIR=${1:-$ROOT/build-bench/bench-results}
FIGURES=$ROOT/bench/figures
DOC=$ROOT/BENCHMARKS.md
[ -s "$RESULTS_DIR/results.tsv" ] || { echo "bench/publish.sh: no $RESULTS_DIR/results.tsv" >&2; exit 1; }
grep -q '^<!-- figures begin -->$' "$DOC" && grep -q '^<!-- figures end -->$' "$DOC" ||
    { echo "bench/publish.sh: BENCHMARKS.md has no figures markers" >&2; exit 1; }

mkdir -p "$FIGURES"
cp "$RESULTS_DIR/results.tsv" "$FIGURES/results.tsv"
python3 "$ROOT/bench/report.py" "$FIGURES/results.tsv" >"$FIGURES/summary.txt"
bash "$ROOT/bench/plot.sh" "$FIGURES" "$FIGURES"

BLOCK=$(mktemp)
trap 'rm -f "$BLOCK" "$BLOCK.doc"' EXIT
{
    echo "<!-- figures begin -->"
    echo "Run of $(sed -n 's/^# date //p' "$FIGURES/results.tsv"):"
    echo
    sed -n 's/^# \(machine\|pinning\|reps\|kzhttp\|before\|step\|peers\) \(.*\)/- \1: \2/p' "$FIGURES/results.tsv"
    sed -n 's/^# async_threads_1000_in_flight \(.*\)/- threads with 1,000 requests in flight: \1/p' "$FIGURES/results.tsv"
    echo
    echo "Every run is in [bench/figures/results.tsv](bench/figures/results.tsv), the printed rows in"
    echo "[bench/figures/summary.txt](bench/figures/summary.txt)."
    echo
    python3 "$ROOT/bench/report.py" "$FIGURES/results.tsv" --markdown
    echo "<!-- figures end -->"
} >"$BLOCK"
awk -v block="$BLOCK" '
    /^<!-- figures begin -->$/ { while ((getline line < block) > 0) print line; skip = 1; next }
    /^<!-- figures end -->$/ { skip = 0; next }
    !skip { print }
' "$DOC" >"$BLOCK.doc"
mv "$BLOCK.doc" "$DOC"
echo "bench/publish.sh: BENCHMARKS.md and bench/figures/ updated from $RESULTS_DIR"
