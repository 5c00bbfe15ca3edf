#!/bin/bash
# nginx as a real HTTP/HTTPS peer for the interop tests.
#
#   fixture.sh start DIR   generate config, certificates and files into DIR,
#                          start nginx (a daemon) and write DIR/env
#   fixture.sh stop DIR    stop that nginx
#
# Both are idempotent. Everything lives in DIR except two machine-wide things
# shared by every build tree, so parallel build trees do not fight:
#   - the test CA (in $KZHTTP_TEST_CACHE), installed into the system store
#     as /usr/local/share/ca-certificates/kzhttp-test-ca.crt so clients verify
#     certificates normally;
#   - the two big files, generated once and hard-linked into DIR/www.
set -euo pipefail

CACHE=${KZHTTP_TEST_CACHE:-/var/tmp/kzhttp-test-cache}
SYSTEM_CA=/usr/local/share/ca-certificates/kzhttp-test-ca.crt
SIZE_100M=$((100 * 1024 * 1024))
SIZE_1G=$((1024 * 1024 * 1024))

die() { echo "fixture.sh: $*" >&2; exit 1; }
log() { echo "fixture.sh: $*"; }

usage() { die "usage: fixture.sh start|stop DIR"; }
[ $# -eq 2 ] || usage
ACTION=$1
DIR=$(mkdir -p "$2" && cd "$2" && pwd)
PID_FILE=$DIR/nginx.pid

running() {
    [ -s "$PID_FILE" ] && kill -0 "$(cat "$PID_FILE")" 2>/dev/null
}

file_size() { stat -L -c %s "$1" 2>/dev/null || echo -1; }

# ---- machine-wide cache --------------------------------------------------

# Runs "$@" holding the cache lock (generation and CA install are shared).
with_cache_lock() {
    mkdir -p "$CACHE"
    chmod 755 "$CACHE"
    (
        flock -w 600 9 || die "cannot lock $CACHE"
        "$@"
    ) 9>"$CACHE/.lock"
}

make_ca() {
    if [ -s "$CACHE/ca.crt" ] && [ -s "$CACHE/ca.key" ] &&
        openssl x509 -in "$CACHE/ca.crt" -noout -checkend 86400 >/dev/null 2>&1; then
        return
    fi
    log "generating the test CA"
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -sha256 \
        -keyout "$CACHE/ca.key.tmp" -out "$CACHE/ca.crt.tmp" \
        -subj "/CN=kzhttp test CA" \
        -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" >/dev/null 2>&1
    mv "$CACHE/ca.key.tmp" "$CACHE/ca.key"
    mv "$CACHE/ca.crt.tmp" "$CACHE/ca.crt"
}

install_ca() {
    if cmp -s "$CACHE/ca.crt" "$SYSTEM_CA"; then
        return
    fi
    if [ ! -w "$(dirname "$SYSTEM_CA")" ]; then
        echo "fixture.sh: warning: cannot install the test CA into $SYSTEM_CA (not root?);" \
            "HTTPS verification against nginx will fail" >&2
        return
    fi
    log "installing the test CA into the system store"
    cp "$CACHE/ca.crt" "$SYSTEM_CA"
    update-ca-certificates >/dev/null 2>&1 || die "update-ca-certificates failed"
}

# 100 MiB of text: 64-byte numbered lines, so a wrong offset shows.
make_100m() {
    local f=$CACHE/file_100m.txt
    if [ "$(file_size "$f")" -eq "$SIZE_100M" ] && [ -s "$f.sha256" ]; then return; fi
    log "generating file_100m.txt"
    awk -v n=$((SIZE_100M / 64)) 'BEGIN {
        for (i = 0; i < n; i++)
            printf "%08d the quick brown fox jumps over the lazy dog 0123456789\n", i
    }' >"$f.tmp"
    [ "$(file_size "$f.tmp")" -eq "$SIZE_100M" ] || die "file_100m.txt has the wrong size"
    sha256sum "$f.tmp" | cut -d' ' -f1 >"$f.sha256"
    mv "$f.tmp" "$f"
}

# 1 GiB of pseudo-random bytes: AES-CTR over zeros, fast and reproducible.
make_1g() {
    local f=$CACHE/file_1g.bin
    if [ "$(file_size "$f")" -eq "$SIZE_1G" ] && [ -s "$f.sha256" ]; then return; fi
    log "generating file_1g.bin"
    head -c "$SIZE_1G" /dev/zero |
        openssl enc -aes-128-ctr -nosalt -K 6b7a687474702d746573742d66696c65 \
            -iv 00000000000000000000000000000000 >"$f.tmp"
    [ "$(file_size "$f.tmp")" -eq "$SIZE_1G" ] || die "file_1g.bin has the wrong size"
    sha256sum "$f.tmp" | cut -d' ' -f1 >"$f.sha256"
    mv "$f.tmp" "$f"
}

prepare_cache() {
    make_ca
    install_ca
    make_100m
    make_1g
    chmod 644 "$CACHE"/file_* "$CACHE/ca.crt"
}

# ---- per-directory files -------------------------------------------------

# Links a cached big file into www (a copy when linking is impossible).
link_big() {
    local name=$1 want=$2
    if [ "$(file_size "$DIR/www/$name")" -eq "$want" ] && [ -s "$DIR/www/$name.sha256" ] &&
        cmp -s "$DIR/www/$name.sha256" "$CACHE/$name.sha256"; then
        return
    fi
    rm -f "$DIR/www/$name"
    ln "$CACHE/$name" "$DIR/www/$name" 2>/dev/null || cp "$CACHE/$name" "$DIR/www/$name"
    cp "$CACHE/$name.sha256" "$DIR/www/$name.sha256"
}

make_certs() {
    local tls=$DIR/tls
    mkdir -p "$tls"
    cp "$CACHE/ca.crt" "$tls/ca.crt"
    if [ -s "$tls/server.crt" ] && openssl verify -CAfile "$tls/ca.crt" "$tls/server.crt" >/dev/null 2>&1 &&
        [ -s "$tls/bad.crt" ]; then
        return
    fi
    local san="subjectAltName=IP:127.0.0.1,DNS:localhost"
    openssl req -newkey rsa:2048 -nodes -sha256 -keyout "$tls/server.key" -out "$tls/server.csr" \
        -subj "/CN=localhost" >/dev/null 2>&1
    openssl x509 -req -in "$tls/server.csr" -CA "$CACHE/ca.crt" -CAkey "$CACHE/ca.key" \
        -CAcreateserial -CAserial "$tls/ca.srl" -days 825 -sha256 \
        -extfile <(printf '%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$san") \
        -out "$tls/server.crt" >/dev/null 2>&1
    # Same names, but signed by nobody the system trusts.
    openssl req -x509 -newkey rsa:2048 -nodes -days 825 -sha256 \
        -keyout "$tls/bad.key" -out "$tls/bad.crt" -subj "/CN=localhost" \
        -addext "$san" >/dev/null 2>&1
}

# UTF-8 text in $2 converted to charset $3, written to www/$1; the UTF-8
# source stays in expected/ for the tests to compare with.
write_encoded() {
    local name=$1 text=$2 charset=$3
    printf '%s' "$text" >"$DIR/expected/$name.utf8"
    printf '%s' "$text" | iconv -f UTF-8 -t "$charset" >"$DIR/www/$name"
}

make_www() {
    local www=$DIR/www
    mkdir -p "$www" "$DIR/expected"
    printf 'Hello from nginx.\nSecond line.\n' >"$www/small.txt"
    : >"$www/empty.txt"
    cp "$www/small.txt" "$DIR/expected/small.txt.utf8"

    local zh='中文测试：简体字，繁體字不在此。'
    write_encoded utf8.html "<html><head><meta charset=\"utf-8\"><title>UTF-8</title></head><body><p>$zh ünïcödé €</p></body></html>
" UTF-8
    write_encoded gbk.html "<html><head><title>GBK</title></head><body><p>$zh</p></body></html>
" GBK
    write_encoded gbk_meta.html "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\"><title>GBK</title></head><body><p>$zh</p></body></html>
" GBK
    # A small page whose Content-Type names UTF-8 (for the request-rate figures).
    write_encoded utf8_page.html "<html><head><title>UTF-8</title></head><body><p>$zh</p></body></html>
" UTF-8
    write_encoded big5.txt '繁體中文測試：臺灣，香港。
' BIG5
    # U+20000 and U+1F600 exist in GB18030 only (not in GBK).
    write_encoded gb18030.txt "GB18030 $zh 𠀀 😀
" GB18030
    write_encoded gbk.xml "<?xml version=\"1.0\" encoding=\"GBK\"?>
<root><item>$zh</item></root>
" GBK
    link_big file_100m.txt "$SIZE_100M"
    link_big file_1g.bin "$SIZE_1G"
}

# ---- nginx ---------------------------------------------------------------

free_ports() {
    python3 - <<'EOF'
import socket
socks = []
for _ in range(3):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}

write_config() {
    local http=$1 https=$2 bad=$3
    mkdir -p "$DIR/logs" "$DIR/temp"
    local user=""
    # Workers of a root master would run as nobody; keep them able to read DIR.
    if [ "$(id -u)" -eq 0 ]; then user="user root root;"; fi
    cat >"$DIR/locations.conf" <<EOF
root $DIR/www;
location = /redirect { return 302 /small.txt; }
location = /gbk.html { charset gbk; }
location = /utf8_page.html { charset utf-8; }
location = /big5.txt { charset big5; }
location = /gb18030.txt { charset gb18030; }
# The same files without compression, named UTF-8 (the benchmarks compare
# kzhttp, which asks for gzip, with clients that do not).
location /plain/ { alias $DIR/www/; gzip off; charset utf-8; }
EOF
    cat >"$DIR/nginx.conf" <<EOF
$user
daemon on;
worker_processes 2;
pid $PID_FILE;
error_log $DIR/logs/error.log warn;
events { worker_connections 4096; }
http {
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log $DIR/logs/access.log;
    client_body_temp_path $DIR/temp/body;
    proxy_temp_path $DIR/temp/proxy;
    fastcgi_temp_path $DIR/temp/fastcgi;
    uwsgi_temp_path $DIR/temp/uwsgi;
    scgi_temp_path $DIR/temp/scgi;
    sendfile on;
    keepalive_timeout 120s;
    keepalive_requests 1000000;
    gzip on;
    gzip_min_length 16;
    gzip_types text/plain text/xml text/css application/xml application/json application/javascript;
    server {
        listen 127.0.0.1:$http;
        include $DIR/locations.conf;
    }
    server {
        listen 127.0.0.1:$https ssl;
        ssl_certificate $DIR/tls/server.crt;
        ssl_certificate_key $DIR/tls/server.key;
        include $DIR/locations.conf;
    }
    server {
        listen 127.0.0.1:$bad ssl;
        ssl_certificate $DIR/tls/bad.crt;
        ssl_certificate_key $DIR/tls/bad.key;
        include $DIR/locations.conf;
    }
}
EOF
}

wait_listening() {
    local port
    for port in "$@"; do
        local i
        for i in $(seq 1 100); do
            if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
            [ "$i" -eq 100 ] && return 1
            sleep 0.05
        done
    done
}

write_env() {
    local http=$1 https=$2 bad=$3
    cat >"$DIR/env.tmp" <<EOF
KZ_NGINX_DIR=$DIR
KZ_NGINX_HTTP_PORT=$http
KZ_NGINX_HTTPS_PORT=$https
KZ_NGINX_BADTLS_PORT=$bad
KZ_NGINX_HTTP_URL=http://127.0.0.1:$http/
KZ_NGINX_HTTPS_URL=https://127.0.0.1:$https/
KZ_NGINX_BADTLS_URL=https://127.0.0.1:$bad/
KZ_NGINX_WWW=$DIR/www
KZ_NGINX_EXPECTED=$DIR/expected
KZ_NGINX_CA_FILE=$DIR/tls/ca.crt
KZ_NGINX_PID_FILE=$PID_FILE
KZ_NGINX_FILE_100M_SHA256=$(cat "$DIR/www/file_100m.txt.sha256")
KZ_NGINX_FILE_1G_SHA256=$(cat "$DIR/www/file_1g.bin.sha256")
EOF
    mv "$DIR/env.tmp" "$DIR/env"
}

start() {
    if running && [ -s "$DIR/env" ]; then
        log "nginx already running in $DIR"
        return
    fi
    stop_nginx
    with_cache_lock prepare_cache
    make_certs
    make_www
    local attempt
    for attempt in 1 2 3 4 5; do
        local ports
        read -r -a ports <<<"$(free_ports)"
        write_config "${ports[@]}"
        if nginx -p "$DIR" -c "$DIR/nginx.conf" -e "$DIR/logs/error.log" 2>>"$DIR/logs/start.log" &&
            wait_listening "${ports[@]}"; then
            write_env "${ports[@]}"
            log "nginx running in $DIR: http ${ports[0]}, https ${ports[1]}, bad tls ${ports[2]}"
            return
        fi
        # A port was taken between choosing and binding: choose again.
        stop_nginx
    done
    tail -20 "$DIR/logs/error.log" "$DIR/logs/start.log" >&2 || true
    die "nginx did not start"
}

stop_nginx() {
    if running; then
        local pid
        pid=$(cat "$PID_FILE")
        kill -TERM "$pid" 2>/dev/null || true
        local i
        for i in $(seq 1 200); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
        kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$PID_FILE"
}

case "$ACTION" in
start) start ;;
stop)
    stop_nginx
    rm -f "$DIR/env"
    log "nginx stopped in $DIR"
    ;;
*) usage ;;
esac
