#!/bin/bash
# Draws the pictures of BENCHMARKS.md from one run of bench/run.sh.
#
#   bench/plot.sh RESULTS_DIR [OUT_DIR]
#
# Reads RESULTS_DIR/results.tsv (bench/run.sh's OUT) and writes into OUT_DIR
# (default bench/figures):
#   async_rps.svg   req/s against the number in flight (P = 1 ... 1000)
#   async_cpu.svg   µs of CPU per request against the number in flight
#   body_time.svg   time of one blocking GET against the body size
#   body_memory.svg peak resident memory against the body size
# kzhttp's WinHTTP layer and PostHttpAsync beside libcurl driven directly and
# the curl tool; pale lines are the BEFORE build when the run had one.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: bench/plot.sh RESULTS_DIR [OUT_DIR]" >&2; exit 2; }
RESULTS=$1/results.tsv
OUT=${2:-$ROOT/bench/figures}
[ -s "$RESULTS" ] || { echo "bench/plot.sh: no $RESULTS" >&2; exit 1; }
command -v gnuplot >/dev/null || { echo "bench/plot.sh: gnuplot is missing (bash scripts/setup.sh --bench installs it)" >&2; exit 1; }

DATA=$(mktemp -d)
trap 'rm -rf "$DATA"' EXIT
python3 "$ROOT/bench/report.py" "$RESULTS" --plot-data "$DATA"
mkdir -p "$OUT"
STAMP=$(sed -n 's/^# date //p' "$RESULTS")
MACHINE=$(sed -n 's/^# machine \([0-9]* cores\).*/\1/p' "$RESULTS")
PINNING=$(sed -n 's/^# pinning //p' "$RESULTS")

# Prints its argument when the run measured a BEFORE build.
before() { if grep -q $'\tbefore\t' "$RESULTS"; then printf '%s' "$1"; fi; }

# async.dat columns: 1 P; req/s 2 winhttp 3 api 4 libcurl 5 curl 6 winhttp
# before 7 api before; µs CPU 8-13 in the same order.
# body.dat columns: 1 MiB; ms 2 kzhttp 3 curl 4 httplib 5 kzhttp before;
# peak MiB 6-9 in the same order.
gnuplot <<EOF
set terminal svg size 980,460 dynamic font "sans,12" background "white"
set datafile missing '?'
set key outside right top box
set grid
set label 1 "$STAMP, $MACHINE, pinning $PINNING" at screen 0.99,0.97 right font "sans,9"
set style line 1 lc rgb "#1f77b4" lw 2 pt 7
set style line 2 lc rgb "#2ca02c" lw 2 pt 5
set style line 3 lc rgb "#d62728" lw 2 pt 9
set style line 4 lc rgb "#7f7f7f" lw 2 pt 11
set style line 5 lc rgb "#9ecae1" lw 2 pt 6
set style line 6 lc rgb "#a1d99b" lw 2 pt 4

set logscale x 2
set xtics ("1" 1, "8" 8, "64" 64, "256" 256, "1000" 1000)
set xlabel "requests in flight (P)"

set output "$OUT/async_rps.svg"
set title "Asynchronous GETs of a small page: requests per second"
set ylabel "req/s (higher is better)"
set yrange [0:*]
plot "$DATA/async.dat" using 1:4 with linespoints ls 3 title "libcurl multi, direct", \
     "" using 1:5 with linespoints ls 4 title "curl tool (--parallel, at most 300)", \
     "" using 1:2 with linespoints ls 1 title "kzhttp WinHTTP layer", \
     "" using 1:3 with linespoints ls 2 title "kzhttp PostHttpAsync"$(before \
     ', "" using 1:6 with linespoints ls 5 title "WinHTTP layer, before", "" using 1:7 with linespoints ls 6 title "PostHttpAsync, before"')

set output "$OUT/async_cpu.svg"
set title "Asynchronous GETs of a small page: CPU per request"
set ylabel "µs of CPU (user + sys) per request (lower is better)"
plot "$DATA/async.dat" using 1:10 with linespoints ls 3 title "libcurl multi, direct", \
     "" using 1:11 with linespoints ls 4 title "curl tool (--parallel, at most 300)", \
     "" using 1:8 with linespoints ls 1 title "kzhttp WinHTTP layer", \
     "" using 1:9 with linespoints ls 2 title "kzhttp PostHttpAsync"$(before \
     ', "" using 1:12 with linespoints ls 5 title "WinHTTP layer, before", "" using 1:13 with linespoints ls 6 title "PostHttpAsync, before"')

set logscale xy 10
set xtics ("1" 1, "4" 4, "16" 16, "64" 64, "100" 100)
set xlabel "body size (MiB)"
set yrange [*:*]

set output "$OUT/body_time.svg"
set title "One blocking GET of a UTF-8 text body"
set ylabel "ms (lower is better)"
plot "$DATA/body.dat" using 1:3 with linespoints ls 4 title "curl -o /dev/null", \
     "" using 1:4 with linespoints ls 3 title "cpp-httplib, body in a string", \
     "" using 1:2 with linespoints ls 1 title "kzhttp PostHttpRequest (UTF-16 result)"$(before \
     ', "" using 1:5 with linespoints ls 5 title "PostHttpRequest, before"')

set output "$OUT/body_memory.svg"
set title "One blocking GET of a UTF-8 text body: peak memory"
set ylabel "peak resident MiB (lower is better)"
plot "$DATA/body.dat" using 1:7 with linespoints ls 4 title "curl -o /dev/null", \
     "" using 1:8 with linespoints ls 3 title "cpp-httplib, body in a string", \
     "" using 1:6 with linespoints ls 1 title "kzhttp PostHttpRequest (UTF-16 result)"$(before \
     ', "" using 1:9 with linespoints ls 5 title "PostHttpRequest, before"'), \
     "" using 1:(\$1 * 2) with lines lc rgb "#000000" lw 1 title "2 x body (the UTF-16 result alone)"
EOF
echo "bench/plot.sh: wrote $OUT/async_rps.svg async_cpu.svg body_time.svg body_memory.svg"
