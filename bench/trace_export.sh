#!/bin/sh
# What tracing costs a small page: requests/s of robots.txt through wrk with
# no traces endpoint, then with an endpoint on a local collector (a small
# asyncio HTTP listener that answers 200 to every POST and counts them).
# The export is synchronous on the worker, so the second figure includes a
# round trip to the collector per request.
#
#   bench/trace_export.sh [build dir] [seconds] [connections] [wrk threads]
set -eu
BUILD=${1:-build}
SECONDS_EACH=${2:-10}
CONNECTIONS=${3:-32}
THREADS=${4:-2}
BIN="$BUILD/morvane.kevra"
[ -x "$BIN" ] || { echo "no server at $BIN; build first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

. "$(dirname "$0")/server.sh"

# The collector: HTTP/1.1 with keep-alive off, as the exporter uses it.
COLLECTOR_PORT=$(freeport)
cat >"$TMP/collector.py" <<'PY'
import asyncio, sys
count = 0
async def handle(reader, writer):
    global count
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1])
        await reader.readexactly(length)
        count += 1
        writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: 0\r\nconnection: close\r\n\r\n")
        await writer.drain()
    except Exception:
        pass
    writer.close()
async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", int(sys.argv[1]), backlog=1024)
    async def report():
        while True:
            await asyncio.sleep(1)
            with open(sys.argv[2], "w") as f:
                f.write(str(count))
    asyncio.ensure_future(report())
    async with server:
        await server.serve_forever()
asyncio.run(main())
PY
python3 "$TMP/collector.py" "$COLLECTOR_PORT" "$TMP/collected" &
PIDS="$PIDS $!"

run() {
    name=$1
    port=$2
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_EACH}s" --latency "http://127.0.0.1:$port/robots.txt")
    rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
    p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
    errors=$(echo "$out" | awk '/Socket errors|Non-2xx/ {print}' | tr '\n' ' ')
    printf '%-14s %10s req/s   p99 %8s   %s\n' "$name" "$rps" "$p99" "$errors"
}

PLAIN=$(start_server plain)
echo "wrk: $THREADS threads, $CONNECTIONS connections, ${SECONDS_EACH}s each, GET /robots.txt;" \
    "server: $(grep -o 'started pool with.*' "$TMP/plain.log")"
run no-endpoint "$PLAIN"
TRACED=$(start_server traced --otel-exporter-otlp-traces-endpoint "http://127.0.0.1:$COLLECTOR_PORT/v1/traces")
run endpoint "$TRACED"
sleep 1.2
echo "exports received by the collector: $(cat "$TMP/collected" 2>/dev/null || echo 0)"
