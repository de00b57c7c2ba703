#!/bin/sh
# Load test of the request frame: robots.txt (the cheapest routed answer) and
# the 404 page (span, lock, session look-up, repository walk, page writer),
# for a visitor and for a signed-in user (one session-row read and one HMAC,
# then the user row), each with concurrent clients, through wrk. Prints
# requests/s and the 99th percentile latency of each.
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
SECRET=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
PORT=$(start_server load --session-secret "$SECRET")

# A signed-in visitor: a user and a session row, and the cookie a sign-in
# would have issued for them.
COOKIE=$(python3 - "$TMP/load/data/morvane.kevra.db" "$SECRET" <<'PY'
import hashlib, hmac, sqlite3, struct, sys
db = sqlite3.connect(sys.argv[1])
uuid, now = "01J00000000000000000000000", "2025-01-01T00:00:00+00:00"
db.execute('insert into "users" values (1, ?, ?, ?, ?, ?, ?)', (uuid, "bench", "1", "bench", now, now))
db.execute('insert into "sessions" values (1, ?, 1, ?, ?)', (uuid, "bench", now))
db.commit()
message = struct.pack("<q", 1) + uuid.encode() + struct.pack("<q", 1)
print("SessionID=1." + hmac.new(bytes.fromhex(sys.argv[2]), message, hashlib.sha256).hexdigest())
PY
)
SIGNED_IN=$(curl -s -o /dev/null -D - -H "cookie: $COOKIE" "http://127.0.0.1:$PORT/no/such/repository" | tr -d '\r' |
    awk -F': ' '$1 == "x-sess" {print $2}')
[ "$SIGNED_IN" = good ] || { echo "the bench session does not check out (x-sess: $SIGNED_IN)" >&2; exit 1; }

run() {
    name=$1
    path=$2
    shift 2
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_EACH}s" --latency "$@" "http://127.0.0.1:$PORT$path")
    rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
    p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
    errors=$(echo "$out" | awk '/Socket errors|Non-2xx/ {print}' | tr '\n' ' ')
    printf '%-15s %10s req/s   p99 %8s   %s\n' "$name" "$rps" "$p99" "$errors"
}

echo "wrk: $THREADS threads, $CONNECTIONS connections, ${SECONDS_EACH}s each; server: $(grep -o 'started pool with.*' "$TMP/load.log")"
run robots.txt /robots.txt
run 404-page /no/such/repository
run 404-signed-in /no/such/repository -H "cookie: $COOKIE"
