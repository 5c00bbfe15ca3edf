#!/bin/bash
# Runs the benchmark figures side by side with the curl command-line tool.
#
#   bench/run.sh [BUILD_DIR]    (default: build-bench, configured here with
#                                -DKZHTTP_BUILD_BENCHMARKS=ON if missing)
#
# Each row of FIGURES is one figure: name, unit, the amount of work (requests
# or MiB), the kzhttp command and the curl command. Both run REPS times,
# alternating; the rate is work / wall time, the median is printed as
#   NAME kzhttp=VALUE curl=VALUE ratio=R     (R = kzhttp / curl; higher is better)
# Other programs add rows the same way ($BENCH/<program> ...).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
REPS=${REPS:-3}
BENCH=$BUILD/bench
NGINX_DIR=$BUILD/bench-nginx

if [ ! -x "$BENCH/bench_winhttp" ]; then
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKZHTTP_BUILD_BENCHMARKS=ON \
        -DKZHTTP_BUILD_TESTS=OFF -DKZHTTP_BUILD_EXAMPLES=OFF -DKZHTTP_BUILD_TOOLS=OFF >/dev/null
    cmake --build "$BUILD" -j6 >/dev/null
fi

"$ROOT/tests/support/nginx/fixture.sh" start "$NGINX_DIR" >/dev/null
trap '"$ROOT/tests/support/nginx/fixture.sh" stop "$NGINX_DIR" >/dev/null' EXIT
# shellcheck disable=SC1091
. "$NGINX_DIR/env"
PORT=$KZ_NGINX_HTTP_PORT
URL=http://127.0.0.1:$PORT

WORK=$(mktemp -d)
trap '"$ROOT/tests/support/nginx/fixture.sh" stop "$NGINX_DIR" >/dev/null; rm -rf "$WORK"' EXIT
# curl's list of URLs for the request-rate figures.
for _ in $(seq 5000); do printf 'url = "%s/small.txt"\noutput = "/dev/null"\n' "$URL"; done >"$WORK/urls.cfg"
for _ in $(seq 5000); do printf 'url = "%s/utf8_page.html"\noutput = "/dev/null"\n' "$URL"; done >"$WORK/urls_utf8.cfg"

GIB_MIB=1024
FIGURES=(
  "seq_get|req/s|5000|$BENCH/bench_winhttp seq_get $PORT /small.txt 5000|curl -s -K $WORK/urls.cfg"
  "download|MiB/s|$GIB_MIB|$BENCH/bench_winhttp download $PORT /file_1g.bin|curl -s -o /dev/null $URL/file_1g.bin"
  "async_get|req/s|5000|$BENCH/bench_winhttp async_get $PORT /small.txt 5000|curl -s --parallel --parallel-max 64 -K $WORK/urls.cfg"
  "gzip_get|MiB/s|100|$BENCH/bench_transport gzip_get $URL/file_100m.txt 1|curl -s --compressed -o /dev/null $URL/file_100m.txt"
  "sync_request|req/s|5000|$BENCH/bench_transport sync_request $URL/small.txt 5000|curl -s -K $WORK/urls.cfg"
  "stream_download|MiB/s|$GIB_MIB|$BENCH/bench_stream stream_download $URL/file_1g.bin $WORK/kz_1g.bin|curl -s -o $WORK/curl_1g.bin $URL/file_1g.bin"
  "async_exchange|req/s|5000|$BENCH/bench_stream async_exchange $URL/small.txt 5000|curl -s --parallel --parallel-max 64 -K $WORK/urls.cfg"
  "api_sync_get|req/s|5000|$BENCH/bench_api sync $URL/utf8_page.html 5000|curl -s -K $WORK/urls_utf8.cfg"
  "api_async_get|req/s|5000|$BENCH/bench_api async $URL/utf8_page.html 5000|curl -s --parallel --parallel-max 64 -K $WORK/urls_utf8.cfg"
  "api_download|MiB/s|$GIB_MIB|$BENCH/bench_download $URL/file_1g.bin $WORK/api_1g.bin --runs 1|curl -s -o $WORK/curl_1g.bin $URL/file_1g.bin"
)
# ONLY=name1,name2 runs just those rows.
if [ -n "${ONLY:-}" ]; then
    kept=()
    for row in "${FIGURES[@]}"; do
        case ",$ONLY," in *",${row%%|*},"*) kept+=("$row") ;; esac
    done
    FIGURES=("${kept[@]}")
fi

# Wall time of a command in seconds (its output goes to $WORK/last.out).
elapsed() {
    local start end
    start=$(date +%s.%N)
    if ! eval "$1" >"$WORK/last.out" 2>&1; then
        echo "failed: $1" >&2
        cat "$WORK/last.out" >&2
        return 1
    fi
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f\n", e - s }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for row in "${FIGURES[@]}"; do
    IFS='|' read -r name unit work kz cu <<<"$row"
    : >"$WORK/kz"
    : >"$WORK/cu"
    for _ in $(seq "$REPS"); do
        t=$(elapsed "$kz") && awk -v w="$work" -v t="$t" 'BEGIN { print w / t }' >>"$WORK/kz"
        t=$(elapsed "$cu") && awk -v w="$work" -v t="$t" 'BEGIN { print w / t }' >>"$WORK/cu"
    done
    k=$(median <"$WORK/kz")
    c=$(median <"$WORK/cu")
    awk -v n="$name" -v k="$k" -v c="$c" -v u="$unit" \
        'BEGIN { printf "%s kzhttp=%.1f curl=%.1f ratio=%.2f (%s)\n", n, k, c, (c > 0 ? k / c : 0), u }'
done

# Memory and threads.
kz_rss=$(/usr/bin/time -f '%M' "$BENCH/bench_winhttp" download "$PORT" /file_1g.bin 2>&1 >/dev/null | tail -1)
cu_rss=$(/usr/bin/time -f '%M' curl -s -o /dev/null "$URL/file_1g.bin" 2>&1 | tail -1)
echo "download_peak_rss kzhttp=$((kz_rss / 1024))MiB curl=$((cu_rss / 1024))MiB limit=16MiB"
kz_rss=$(/usr/bin/time -f '%M' "$BENCH/bench_stream" stream_download "$URL/file_1g.bin" "$WORK/kz_1g.bin" 2>&1 >/dev/null | tail -1)
echo "stream_download_peak_rss kzhttp=$((kz_rss / 1024))MiB limit=16MiB"
kz_rss=$(/usr/bin/time -f '%M' "$BENCH/bench_download" "$URL/file_1g.bin" "$WORK/api_1g.bin" --runs 1 2>&1 >/dev/null | tail -1)
echo "api_download_peak_rss kzhttp=$((kz_rss / 1024))MiB limit=16MiB"
threads=$("$BENCH/bench_winhttp" async_threads "$PORT" /small.txt 1000 | awk '/^threads/ { print $2 }')
echo "async_threads_1000_in_flight kzhttp=$threads limit=$(($(nproc) + 4))"
