#!/bin/bash
# Runs every benchmark row of kzhttp side by side with its peers: the curl
# command-line tool, libcurl driven directly (bench_curl) and cpp-httplib's
# blocking client (bench_httplib). See BENCHMARKS.md for what each row means.
#
#   bench/run.sh [BUILD_DIR]    (default: build-bench, configured here as a
#                                Release tree with -DKZHTTP_BUILD_BENCHMARKS=ON)
#
# Environment:
#   REPS=N        repetitions of every command, alternating within a row
#                 (default 5; 1 with QUICK=1); medians are printed
#   QUICK=1       fewer requests and sizes, one repetition: for iterating
#   ONLY=a,b      only these rows or groups (e.g. ONLY=async_p64,body_100m)
#   CPUS=LIST     pins nginx and every client to the cores LIST (taskset -c
#                 syntax, e.g. CPUS=10-14): one set for all
#   SERVER_CPUS=LIST CLIENT_CPUS=LIST
#                 pins nginx and the clients to separate sets instead (e.g.
#                 SERVER_CPUS=10-11 CLIENT_CPUS=12-14); each overrides CPUS
#   BEFORE=REV    also builds revision REV's library with the current bench
#                 sources (where they compile against it; that revision's own
#                 otherwise) under build-bench-before/REV, and runs its kzhttp
#                 commands alternating with the current ones
#   BEFORE=REV,REV2,...
#                 the same for several revisions, oldest first: REV is the
#                 "before", the others are steps between it and now (what each
#                 change gained, in one run)
#   OUT=DIR       where results.tsv and summary.txt go (default
#                 BUILD_DIR/bench-results)
#   DL_DIR=DIR    where downloads are written, in a directory of the run's own
#                 (default /dev/shm, so the disk is not what is measured)
#
# Every command runs under bench_time (wall time, user+sys CPU, peak RSS). A
# row prints, for each peer:
#   NAME kzhttp=VALUE PEER=VALUE ratio=R (unit)   (R = kzhttp / peer)
# plus NAME_cpu (µs of CPU per request) and NAME_mem (peak MiB) lines where
# they matter, and with BEFORE: NAME before=V kzhttp=V gain=G (and with steps:
# NAME steps before=V REV2=V ... kzhttp=V, NAME step_gains ...). A command that
# fails stops the run: no row is ever skipped silently.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
QUICK=${QUICK:-0}
if [ "$QUICK" = 1 ]; then REPS=${REPS:-1}; else REPS=${REPS:-5}; fi
OUT=${OUT:-$BUILD/bench-results}
NGINX_DIR=$BUILD/bench-nginx
BEFORE_DIR=$ROOT/build-bench-before

die() { echo "bench/run.sh: $*" >&2; exit 1; }

for tool in cmake nginx curl python3 taskset git; do
    command -v "$tool" >/dev/null || die "$tool is missing (bash scripts/setup.sh installs it)"
done
[ -d /dev/shm ] || [ -n "${DL_DIR:-}" ] || die "no /dev/shm: set DL_DIR"

# ---- pinning -------------------------------------------------------------

SERVER_CPUS=${SERVER_CPUS:-${CPUS:-}}
CLIENT_CPUS=${CLIENT_CPUS:-${CPUS:-}}
SERVER_PIN=()
CLIENT_PIN=()
if [ -n "$SERVER_CPUS" ]; then
    taskset -c "$SERVER_CPUS" true || die "bad SERVER_CPUS/CPUS: $SERVER_CPUS"
    SERVER_PIN=(taskset -c "$SERVER_CPUS")
fi
if [ -n "$CLIENT_CPUS" ]; then
    taskset -c "$CLIENT_CPUS" true || die "bad CLIENT_CPUS/CPUS: $CLIENT_CPUS"
    CLIENT_PIN=(taskset -c "$CLIENT_CPUS")
fi

# ---- builds --------------------------------------------------------------

configure_and_build() {  # SOURCE_DIR BUILD_DIR [TARGET...]
    local src=$1 dir=$2
    shift 2
    cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKZHTTP_BUILD_BENCHMARKS=ON \
        -DKZHTTP_BUILD_TESTS=OFF -DKZHTTP_BUILD_EXAMPLES=OFF -DKZHTTP_BUILD_TOOLS=OFF \
        -DKZHTTP_INSTALL=OFF >/dev/null || return 1
    if [ $# -eq 0 ]; then
        cmake --build "$dir" -j8 >/dev/null
    else
        local target
        for target in "$@"; do cmake --build "$dir" -j8 --target "$target" >/dev/null 2>&1 || return 1; done
    fi
}

KZ_PROGRAMS=(bench_winhttp bench_transport bench_stream bench_api bench_download)

# The library of revision $1 with today's bench sources in $2/src, built in
# $2/build. A program whose current source does not compile against that
# library is built from the revision's own source instead.
build_before() {  # REV DIR
    local rev=$1 src=$2/src dir=$2/build
    if [ "$(cat "$src/.rev" 2>/dev/null)" != "$rev" ]; then
        rm -rf "$src" "$dir"
        mkdir -p "$src"
        git -C "$ROOT" archive "$rev" | tar -x -C "$src"
        echo "$rev" >"$src/.rev"
    fi
    mkdir -p "$src/bench"
    cp "$ROOT"/bench/*.cpp "$ROOT/bench/CMakeLists.txt" "$src/bench/"
    # The helpers the bench sources share with the tests and the examples
    # (header-only, outside the library) come along, so those sources build
    # against revisions older than the helpers.
    local header
    for header in $(sed -n 's/^#include "\(\(tests\|examples\)\/[^"]*\)"$/\1/p' "$ROOT"/bench/*.cpp | sort -u); do
        mkdir -p "$src/$(dirname "$header")"
        cp "$ROOT/$header" "$src/$header"
    done
    local program
    for program in "${KZ_PROGRAMS[@]}"; do
        configure_and_build "$src" "$dir" "$program" && continue
        git -C "$ROOT" show "$rev:bench/$program.cpp" >"$src/bench/$program.cpp" 2>/dev/null ||
            die "bench/$program.cpp does not build against $rev, which has no such program"
        echo "bench/run.sh: $program: the current source does not build against $rev; using $rev's own" >&2
        configure_and_build "$src" "$dir" "$program" || die "$program does not build at $rev"
    done
}

configure_and_build "$ROOT" "$BUILD" || die "the benchmarks do not build in $BUILD"
BENCH=$BUILD/bench
# Per older revision: its role in the results ("before" for the first,
# "step:REV" for the others), its bench directory and its description.
OLD_ROLES=()
OLD_BENCHES=()
OLD_REVS=()
IFS=',' read -r -a befores <<<"${BEFORE:-}"
for name in "${befores[@]}"; do
    rev=$(git -C "$ROOT" rev-parse --verify "$name^{commit}") || die "unknown revision $name"
    short=$(git -C "$ROOT" rev-parse --short "$rev")
    build_before "$rev" "$BEFORE_DIR/$short"
    if [ ${#OLD_ROLES[@]} -eq 0 ]; then OLD_ROLES+=(before); else OLD_ROLES+=("step:$short"); fi
    OLD_BENCHES+=("$BEFORE_DIR/$short/build/bench")
    OLD_REVS+=("$short: $(git -C "$ROOT" log -1 --format=%s "$rev")")
done

# ---- server and files ----------------------------------------------------

WORK=$(mktemp -d)
DL=$(mktemp -d "${DL_DIR:-/dev/shm}/kzhttp-bench.XXXXXX")
cleanup() {
    "$ROOT/tests/support/nginx/fixture.sh" stop "$NGINX_DIR" >/dev/null 2>&1 || true
    rm -rf "$WORK" "$DL"
}
trap cleanup EXIT
"$ROOT/tests/support/nginx/fixture.sh" stop "$NGINX_DIR" >/dev/null
"${SERVER_PIN[@]}" "$ROOT/tests/support/nginx/fixture.sh" start "$NGINX_DIR" >/dev/null
# shellcheck disable=SC1091
. "$NGINX_DIR/env"
PORT=$KZ_NGINX_HTTP_PORT
URL=http://127.0.0.1:$PORT
WWW=$KZ_NGINX_WWW

# Body and download files cut from the fixture's big ones, made once.
cut_file() {  # NAME MIB FROM
    local f=$WWW/bench/$1 bytes=$(($2 * 1024 * 1024))
    [ "$(stat -c %s "$f" 2>/dev/null || echo -1)" -eq "$bytes" ] && return
    head -c "$bytes" "$WWW/$3" >"$f.tmp"
    mv "$f.tmp" "$f"
}
mkdir -p "$WWW/bench"
for mib in 1 4 16 64; do cut_file "body_${mib}m.txt" "$mib" file_100m.txt; done
ln -f "$WWW/file_100m.txt" "$WWW/bench/body_100m.txt"
cut_file dl_256m.bin 256 file_1g.bin
cut_file dl_64m.bin 64 file_1g.bin

# A curl config of N transfers of URL to /dev/null; prints its path.
urls() {  # URL N
    local f
    f=$WORK/urls_$(printf '%s' "$1" | tr -c 'a-zA-Z0-9' _)_$2.cfg
    [ -s "$f" ] || for _ in $(seq "$2"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$1"; done >"$f"
    echo "$f"
}

# K curl processes at once, each downloading URL into $DL/curl.I.
curl_processes() {  # K URL
    echo "pids=; for i in \$(seq $1); do curl -s -o $DL/curl.\$i $2 & pids=\"\$pids \$!\"; done;" \
        "for p in \$pids; do wait \$p || exit 1; done"
}

# ---- measuring -----------------------------------------------------------

mkdir -p "$OUT"
RESULTS=$OUT/results.tsv
{
    echo "# date $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
    echo "# machine $(nproc) cores; $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'); $(uname -sr)"
    echo "# pinning server=${SERVER_CPUS:-none} clients=${CLIENT_CPUS:-none}"
    echo "# reps $REPS quick=$QUICK"
    echo "# kzhttp $(git -C "$ROOT" describe --always --dirty 2>/dev/null || echo unknown)"
    echo "# before ${OLD_REVS[0]:-}"
    for i in "${!OLD_REVS[@]}"; do [ "$i" -eq 0 ] || echo "# step ${OLD_REVS[$i]}"; done
    echo "# peers $(curl --version | head -1 | cut -d' ' -f1-2); cpp-httplib $(pkg-config --modversion cpp-httplib); $(nginx -v 2>&1 | cut -d' ' -f3)"
} >"$RESULTS"
sed 's/^# //' "$RESULTS"

selected() {  # GROUP ENTRY...
    [ -z "${ONLY:-}" ] && return 0
    case ",$ONLY," in *",$1,"*) return 0 ;; esac
    local e key
    for e in "${@:2}"; do
        key=${e%%=*}
        key=${key#kz:}
        key=${key%%\[*}
        case ",$ONLY," in *",$key,"*) return 0 ;; esac
    done
    return 1
}

# Runs one command under bench_time; appends its figures to $RESULTS.
measure() {  # GROUP ID ROLE REP WORK UNIT FLAGS PEERS COMMAND
    local m=$WORK/measure
    if ! "${CLIENT_PIN[@]}" "$BENCH/bench_time" "$m" "$9"; then
        echo "bench/run.sh: row $1 ($2, $3) failed: $9" >&2
        tail -20 "$m.log" >&2 || true
        exit 1
    fi
    rm -rf "${DL:?}"/*
    local wall cpu rss
    read -r wall cpu rss _ <<<"$(sed 's/[a-z_]*=//g' "$m")"
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$wall" "$cpu" "$rss" \
        "$5" "$6" "$7" "$8" >>"$RESULTS"
}

# One row group: kzhttp commands ("kz:ROW=CMD", or "kz:ROW[peer,...]=CMD"
# to compare with some peers only) and peers ("PEER=CMD"; "curl~file" is
# printed as curl). @B@ in a kzhttp command is the bench directory of the
# build being measured. Every command runs REPS times, the order rotating.
group() {  # NAME UNIT WORK FLAGS ENTRY...
    local name=$1 unit=$2 work=$3 flags=$4
    shift 4
    selected "$name" "$@" || return 0
    local ids=() roles=() peers=() cmds=() e key cmd
    for e in "$@"; do
        key=${e%%=*}
        cmd=${e#*=}
        if [[ $key == kz:* ]]; then
            key=${key#kz:}
            local row=${key%%\[*} only=""
            [[ $key == *\[* ]] && only=${key#*\[} && only=${only%\]}
            ids+=("$row"); roles+=(kz); peers+=("${only:-*}"); cmds+=("${cmd//@B@/$BENCH}")
            local j
            for j in "${!OLD_ROLES[@]}"; do
                ids+=("$row"); roles+=("${OLD_ROLES[$j]}"); peers+=("${only:-*}")
                cmds+=("${cmd//@B@/${OLD_BENCHES[$j]}}")
            done
        else
            ids+=("$key"); roles+=(peer); peers+=(-); cmds+=("$cmd")
        fi
    done
    local n=${#ids[@]} rep k i
    for rep in $(seq "$REPS"); do
        for k in $(seq 0 $((n - 1))); do
            i=$(((k + rep - 1) % n))
            measure "$name" "${ids[$i]}" "${roles[$i]}" "$rep" "$work" "$unit" "$flags" "${peers[$i]}" "${cmds[$i]}"
        done
    done
    python3 "$ROOT/bench/report.py" "$RESULTS" --group "$name"
}

# ---- the rows ------------------------------------------------------------

if [ "$QUICK" = 1 ]; then
    SMALL_N=1000 ASYNC_N=4000 P1_N=1000 BODY_MIB=(1 16 100)
else
    SMALL_N=5000 ASYNC_N=20000 P1_N=5000 BODY_MIB=(1 4 16 64 100)
fi
SMALL=$URL/plain/small.txt
PAGE=$URL/plain/utf8_page.html

group seq_small req/s "$SMALL_N" cpu \
    "kz:seq_get=@B@/bench_winhttp seq_get $PORT /plain/small.txt $SMALL_N" \
    "kz:sync_request=@B@/bench_transport sync_request $SMALL $SMALL_N" \
    "libcurl=$BENCH/bench_curl seq $SMALL $SMALL_N" \
    "httplib=$BENCH/bench_httplib seq $PORT /plain/small.txt $SMALL_N" \
    "curl=curl -s -K $(urls "$SMALL" "$SMALL_N")"

group seq_api req/s "$SMALL_N" cpu \
    "kz:api_sync_get=@B@/bench_api sync $PAGE $SMALL_N" \
    "libcurl=$BENCH/bench_curl seq $PAGE $SMALL_N" \
    "httplib=$BENCH/bench_httplib seq $PORT /plain/utf8_page.html $SMALL_N" \
    "curl=curl -s -K $(urls "$PAGE" "$SMALL_N")"

group async_burst req/s "$SMALL_N" cpu \
    "kz:async_get=@B@/bench_winhttp async_get $PORT /plain/utf8_page.html $SMALL_N" \
    "kz:async_exchange=@B@/bench_stream async_exchange $PAGE $SMALL_N" \
    "kz:api_async_get=@B@/bench_api async $PAGE $SMALL_N" \
    "curl=curl -s --parallel --parallel-max 64 -K $(urls "$PAGE" "$SMALL_N")"

for p in 1 8 64 256 1000; do
    n=$ASYNC_N
    [ "$p" -eq 1 ] && n=$P1_N
    # The curl tool runs at most 300 transfers at once.
    group "async_p$p" req/s "$n" cpu \
        "kz:async_winhttp_p$p=@B@/bench_winhttp async_window $PORT /plain/utf8_page.html $n $p" \
        "kz:async_api_p$p=@B@/bench_api async_window $PAGE $n $p" \
        "libcurl=$BENCH/bench_curl multi $PAGE $n $p" \
        "curl=curl -s --parallel --parallel-max $((p < 300 ? p : 300)) -K $(urls "$PAGE" "$n")"
done

group gzip_get MiB/s 100 cpu \
    "kz:gzip_get=@B@/bench_transport gzip_get $URL/file_100m.txt 1" \
    "curl=curl -s --compressed -o /dev/null $URL/file_100m.txt"

for mib in "${BODY_MIB[@]}"; do
    group "body_${mib}m" MiB/s "$mib" mem,perbody \
        "kz:body_${mib}m=@B@/bench_api body $URL/plain/bench/body_${mib}m.txt" \
        "curl=curl -s -o /dev/null $URL/plain/bench/body_${mib}m.txt" \
        "httplib=$BENCH/bench_httplib body $PORT /plain/bench/body_${mib}m.txt"
done

group download_1g MiB/s 1024 mem \
    "kz:download[curl~null]=@B@/bench_winhttp download $PORT /file_1g.bin" \
    "kz:stream_download[curl~file]=@B@/bench_stream stream_download $URL/file_1g.bin $DL/kz_1g.bin" \
    "kz:api_download[curl~file]=@B@/bench_download $URL/file_1g.bin $DL/api_1g.bin --runs 1" \
    "curl~null=curl -s -o /dev/null $URL/file_1g.bin" \
    "curl~file=curl -s -o $DL/curl_1g.bin $URL/file_1g.bin"

group downloads_8 MiB/s $((8 * 256)) cpu \
    "kz:downloads_8=@B@/bench_download $URL/bench/dl_256m.bin $DL/kz --parallel 8" \
    "curl=$(curl_processes 8 "$URL/bench/dl_256m.bin")"

group downloads_32 MiB/s $((32 * 64)) cpu \
    "kz:downloads_32=@B@/bench_download $URL/bench/dl_64m.bin $DL/kz --parallel 32" \
    "curl=$(curl_processes 32 "$URL/bench/dl_64m.bin")"

if selected async_threads; then
    threads=$("${CLIENT_PIN[@]}" "$BENCH/bench_winhttp" async_threads "$PORT" /plain/small.txt 1000 |
        awk '/^threads/ { print $2 }')
    [ -n "$threads" ] || die "async_threads printed no count"
    echo "async_threads_1000_in_flight kzhttp=$threads limit=$(($(nproc) + 4))"
    printf '# async_threads_1000_in_flight %s\n' "$threads" >>"$RESULTS"
fi

python3 "$ROOT/bench/report.py" "$RESULTS" >"$OUT/summary.txt"
echo "results: $RESULTS, summary: $OUT/summary.txt (bench/plot.sh $OUT draws them)"
