#!/bin/bash
# Soak: long runs of the public API against nginx, sampling the process's
# resident memory, open descriptors and threads; the figures must stay flat.
#
#   bench/soak.sh [BUILD_DIR]   (default: build, the test build, which has the
#                                benchmarks; configured and built here if
#                                bench_soak is missing)
#
# The full run: 100,000 blocking and 100,000 asynchronous requests, sampled
# every 10,000, and 100 stop-and-resume downloads, sampled every 10.
# SHORT=1 is the form CI runs (20,000 + 20,000 sampled every 2,000, and 20
# downloads sampled every 4: a few seconds). BLOCKING, ASYNC,
# DOWNLOADS, EVERY and DOWNLOAD_EVERY override the counts. Prints every
# sample and, per phase, whether it stayed flat; the exit status is 0 when
# every request succeeded and every phase was flat.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
NGINX_DIR=$BUILD/soak-nginx
if [ "${SHORT:-0}" = 1 ]; then
    BLOCKING=${BLOCKING:-20000} ASYNC=${ASYNC:-20000} DOWNLOADS=${DOWNLOADS:-20}
    EVERY=${EVERY:-2000} DOWNLOAD_EVERY=${DOWNLOAD_EVERY:-4}
else
    BLOCKING=${BLOCKING:-100000} ASYNC=${ASYNC:-100000} DOWNLOADS=${DOWNLOADS:-100}
    EVERY=${EVERY:-10000} DOWNLOAD_EVERY=${DOWNLOAD_EVERY:-10}
fi

die() { echo "bench/soak.sh: $*" >&2; exit 1; }
for tool in cmake nginx openssl; do
    command -v "$tool" >/dev/null || die "$tool is missing (bash scripts/setup.sh installs it)"
done

SOAK=$BUILD/bench/bench_soak
if [ ! -x "$SOAK" ]; then
    cmake -S "$ROOT" -B "$BUILD" -DKZHTTP_BUILD_BENCHMARKS=ON >/dev/null
    cmake --build "$BUILD" -j8 --target bench_soak >/dev/null
fi

WORK=$(mktemp -d)
cleanup() {
    "$ROOT/tests/support/nginx/fixture.sh" stop "$NGINX_DIR" >/dev/null 2>&1 || true
    rm -rf "$WORK"
}
trap cleanup EXIT
"$ROOT/tests/support/nginx/fixture.sh" start "$NGINX_DIR" >/dev/null
# shellcheck disable=SC1091
. "$NGINX_DIR/env"

# The download: 4 MiB cut from the fixture's big file, made once.
mkdir -p "$KZ_NGINX_WWW/soak"
FILE=$KZ_NGINX_WWW/soak/file_4m.bin
if [ "$(stat -c %s "$FILE" 2>/dev/null || echo -1)" -ne $((4 * 1024 * 1024)) ]; then
    head -c $((4 * 1024 * 1024)) "$KZ_NGINX_WWW/file_1g.bin" >"$FILE.tmp"
    mv "$FILE.tmp" "$FILE"
fi

echo "soak: $BLOCKING blocking, $ASYNC asynchronous (sampled every $EVERY), $DOWNLOADS stop-and-resume downloads (every $DOWNLOAD_EVERY)"
FILE_PATH=$FILE "$SOAK" "http://127.0.0.1:$KZ_NGINX_HTTP_PORT" gbk.html soak/file_4m.bin "$WORK" \
    "$BLOCKING" "$ASYNC" "$DOWNLOADS" "$EVERY" "$DOWNLOAD_EVERY"
