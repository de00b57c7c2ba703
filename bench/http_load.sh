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

. "$(dirname "$0")/server.sh"
PORT=$(start_server load)

run() {
    name=$1
    path=$2
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_EACH}s" --latency "http://127.0.0.1:$PORT$path")
    rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
    p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
    errors=$(echo "$out" | awk '/Socket errors|Non-2xx/ {print}' | tr '\n' ' ')
    printf '%-12s %10s req/s   p99 %8s   %s\n' "$name" "$rps" "$p99" "$errors"
}

echo "wrk: $THREADS threads, $CONNECTIONS connections, ${SECONDS_EACH}s each; server: $(grep -o 'started pool with.*' "$TMP/load.log")"
run robots.txt /robots.txt
run 404-page /no/such/repository
