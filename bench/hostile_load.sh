#!/bin/sh
# A well-behaved client under a crowd of hostile ones: HOSTILE connections
# that send half a head and then nothing (each reopened as soon as the
# server lets it go) are kept against a server of NPROC workers, while
# CLIENTS closed-loop clients ask for /robots.txt. Prints how many answers
# the clients got and their latency percentiles (p50, p90, p99, max), so
# that the figure the 64-client test leaves out is measured here.
#
#   bench/hostile_load.sh [build dir] [seconds] [hostile] [nproc] [clients]
#
# The server runs on 127.0.0.1 with a free port and a temporary data
# directory, and is stopped at the end.
set -eu
BUILD=${1:-build}
DURATION=${2:-60}
HOSTILE=${3:-64}
NPROC=${4:-8}
CLIENTS=${5:-1}
BIN="$BUILD/morvane.kevra"
[ -x "$BIN" ] || { echo "no server at $BIN; build first" >&2; exit 1; }

. "$(dirname "$0")/server.sh"
PORT=$(start_server hostile --nproc "$NPROC")

python3 - "$PORT" "$DURATION" "$HOSTILE" "$CLIENTS" <<'PY'
import socket, sys, threading, time

port, duration, hostile, clients = (int(a) for a in sys.argv[1:5])
end = time.monotonic() + duration
stop = threading.Event()

def crowd():
    # One thread keeps every hostile connection open, reopening those the
    # server closed.
    socks = []
    while not stop.is_set():
        while len(socks) < hostile:
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"GET / HTTP/1.1\r\nhost: ")
            s.setblocking(False)
            socks.append(s)
        alive = []
        for s in socks:
            try:
                gone = s.recv(4096) == b""
            except BlockingIOError:
                gone = False
            except OSError:
                gone = True
            if gone:
                s.close()
            else:
                alive.append(s)
        socks = alive
        time.sleep(0.05)
    for s in socks:
        s.close()

latencies, failures = [], [0]
lock = threading.Lock()

def client():
    while time.monotonic() < end:
        t0 = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=600) as s:
                s.sendall(b"GET /robots.txt HTTP/1.1\r\nhost: x\r\n\r\n")
                got = b""
                while True:
                    b = s.recv(65536)
                    if not b:
                        break
                    got += b
            ok = got.startswith(b"HTTP/1.1 200 ")
        except OSError:
            ok = False
        with lock:
            if ok:
                latencies.append(time.monotonic() - t0)
            else:
                failures[0] += 1

c = threading.Thread(target=crowd)
c.start()
time.sleep(1)  # the crowd is in place before the first client asks
workers = [threading.Thread(target=client) for _ in range(clients)]
for w in workers:
    w.start()
for w in workers:
    w.join()
stop.set()
c.join()

latencies.sort()
def pct(p):
    return latencies[min(len(latencies) - 1, int(p / 100 * len(latencies)))] if latencies else float("nan")
print(f"{hostile} hostile connections, {clients} client(s), {duration} s: {len(latencies)} answers, {failures[0]} failures")
# In milliseconds: answers that do not wait on the crowd take well under one.
ms = lambda s: f"{s * 1000:.2f} ms"
print(f"latency p50 {ms(pct(50))}  p90 {ms(pct(90))}  p99 {ms(pct(99))}  max {ms(latencies[-1] if latencies else float('nan'))}")
PY
