#!/bin/sh
# Load test of the request frame: robots.txt (the cheapest routed answer) and
# the 404 page (span, lock, session look-up, repository walk, page writer),
# each with concurrent clients, through wrk. Prints requests/s and the 99th
# percentile latency of each.
#
#   bench/http_load.sh [build dir] [seconds] [connections] [wrk threads]
#
# The server runs on 127.0.0.1 with a free port and a temporary data
# directory, and is stopped at the end.
set -eu
BUILD=${1:-build}
SECONDS_EACH=${2:-10}
CONNECTIONS=${3:-32}
THREADS=${4:-2}
BIN="$BUILD/morvane.kevra"
[ -x "$BIN" ] || { echo "no server at $BIN; build first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

TMP=$(mktemp -d)
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$TMP/mirrors" "$TMP/owned"
env -u CI -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR HOME="$TMP" "$BIN" --port "$PORT" --datadir "$TMP/data" --mirrordir "$TMP/mirrors" \
    --owneddir "$TMP/owned" >"$TMP/server.log" 2>&1 &
PID=$!
trap 'kill $PID 2>/dev/null; wait $PID 2>/dev/null; rm -rf "$TMP"' EXIT INT TERM
i=0
until grep -q "started pool with" "$TMP/server.log"; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "server did not start:" >&2; cat "$TMP/server.log" >&2; exit 1; }
    sleep 0.1
done

run() {
    name=$1
    path=$2
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_EACH}s" --latency "http://127.0.0.1:$PORT$path")
    rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
    p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
    errors=$(echo "$out" | awk '/Socket errors|Non-2xx/ {print}' | tr '\n' ' ')
    printf '%-12s %10s req/s   p99 %8s   %s\n' "$name" "$rps" "$p99" "$errors"
}

echo "wrk: $THREADS threads, $CONNECTIONS connections, ${SECONDS_EACH}s each; server: $(grep -o 'started pool with.*' "$TMP/server.log")"
run robots.txt /robots.txt
run 404-page /no/such/repository
