#!/bin/bash
# tinyproxy as a real forward proxy for the proxy tests, on loopback only.
#
#   fixture.sh start DIR   write the configuration into DIR, start tinyproxy
#                          (a daemon) on a free loopback port and write DIR/env
#   fixture.sh stop DIR    stop that tinyproxy
#
# Both are idempotent. The proxy takes clients from 127.0.0.1 only, and it
# forwards only to 127.0.0.1: the filter lets no other destination through
# (its requests are answered 403 without a connection), and its outgoing
# connections are bound to 127.0.0.1, from which no other host can be
# reached. So nothing a test asks of it leaves the machine.
set -euo pipefail

die() { echo "fixture.sh: $*" >&2; exit 1; }
log() { echo "fixture.sh: $*"; }

[ $# -eq 2 ] || die "usage: fixture.sh start|stop DIR"
ACTION=$1
DIR=$(mkdir -p "$2" && cd "$2" && pwd)
PID_FILE=$DIR/tinyproxy.pid

running() {
    [ -s "$PID_FILE" ] && kill -0 "$(cat "$PID_FILE")" 2>/dev/null
}

free_port() {
    python3 - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
PY
}

write_config() {
    local port=$1
    printf '%s\n' '^127\.0\.0\.1$' >"$DIR/filter"
    : >"$DIR/tinyproxy.log"
    local user=""
    # As root, tinyproxy would switch to "nobody", who cannot write DIR.
    if [ "$(id -u)" -eq 0 ]; then user="User root
Group root"; fi
    cat >"$DIR/tinyproxy.conf" <<CONF
$user
Port $port
Listen 127.0.0.1
Bind 127.0.0.1
Allow 127.0.0.1
Timeout 60
MaxClients 200
LogFile "$DIR/tinyproxy.log"
LogLevel Info
PidFile "$PID_FILE"
Filter "$DIR/filter"
FilterType ere
FilterDefaultDeny Yes
CONF
}

wait_listening() {
    local port=$1 i
    for i in $(seq 1 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
        sleep 0.05
    done
    return 1
}

write_env() {
    local port=$1
    cat >"$DIR/env.tmp" <<ENV
KZ_PROXY_DIR=$DIR
KZ_PROXY_PORT=$port
KZ_PROXY_LOG=$DIR/tinyproxy.log
KZ_PROXY_PID_FILE=$PID_FILE
ENV
    mv "$DIR/env.tmp" "$DIR/env"
}

stop_proxy() {
    if running; then
        local pid i
        pid=$(cat "$PID_FILE")
        kill -TERM "$pid" 2>/dev/null || true
        for i in $(seq 1 200); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
        kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$PID_FILE"
}

start() {
    if running && [ -s "$DIR/env" ]; then
        log "tinyproxy already running in $DIR"
        return
    fi
    command -v tinyproxy >/dev/null || die "tinyproxy is not installed (scripts/setup.sh installs it)"
    stop_proxy
    local attempt port
    for attempt in 1 2 3 4 5; do
        port=$(free_port)
        write_config "$port"
        if tinyproxy -c "$DIR/tinyproxy.conf" 2>>"$DIR/start.log" && wait_listening "$port"; then
            # The daemon writes its pid file once it runs.
            local i
            for i in $(seq 1 100); do [ -s "$PID_FILE" ] && break; sleep 0.05; done
            write_env "$port"
            log "tinyproxy running in $DIR on 127.0.0.1:$port"
            return
        fi
        stop_proxy
    done
    tail -20 "$DIR/tinyproxy.log" "$DIR/start.log" >&2 || true
    die "tinyproxy did not start"
}

case "$ACTION" in
start) start ;;
stop)
    stop_proxy
    rm -f "$DIR/env"
    log "tinyproxy stopped in $DIR"
    ;;
*) die "usage: fixture.sh start|stop DIR" ;;
esac
