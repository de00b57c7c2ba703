#!/bin/sh
# What one abusive address gains by git transfers' later steps: it asks
# the ref listing of two repositories LISTINGS times each (each listing is
# owed its next step), then, while every costly place is held, sends POSTS
# upload-pack POSTs with heads of about HEAD_KB kilobytes. Meanwhile a
# probe from another address asks /robots.txt and another repository's
# page every PROBE_MS milliseconds. Prints, for each server given:
#
#   listings  answered 200 / refused 503 / other
#   posts     refused 503 / answered otherwise / still waiting at the end,
#             the most waiting at once, and the bytes of their heads
#   server    resident memory before the POSTs, at its most, and after
#   probes    p50 / p99 / max in ms and the failures, for each page, of
#             those begun in the HOLD seconds after the POSTs began
#
#   bench/owed_steps.sh [build dir or binary]...
#
# Environment: LISTINGS (256), POSTS (512), HEAD_KB (960), HOLD (20, the
# seconds the places stay held once the POSTs are sent), PROBE_MS (100),
# WORKERS (8). The places are held by `.patch` views whose git runs stand in
# the open of a FIFO (the repository's objects/info/alternates) until the
# end, as the suite's HeldRun does: however fast the machine, nothing ends
# meanwhile. The server runs with --trusted-proxy 127.0.0.1, and the abuser
# names itself in x-forwarded-for.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/server.sh"
LISTINGS=${LISTINGS:-256}
POSTS=${POSTS:-512}
HEAD_KB=${HEAD_KB:-960}
HOLD=${HOLD:-20}
PROBE_MS=${PROBE_MS:-100}
WORKERS=${WORKERS:-8}
[ $# -gt 0 ] || set -- build

# Three small repositories, each its own folder: the held one, and the
# two the abuser lists.
mkrepo() {
    git init -q --bare -b main "$TMP/$1.git"
    python3 - <<'PY' | git -C "$TMP/$1.git" fast-import --quiet
for i in range(8):
    data = f"file {i}\n"
    msg = f"commit {i}\n"
    print("commit refs/heads/main")
    print(f"committer Bench <bench@example.org> {1704067200 + 60 * i} +0000")
    print(f"data {len(msg)}\n{msg}", end="")
    print(f"M 644 inline f{i}.txt\ndata {len(data)}\n{data}")
PY
}
for r in held r1 r2; do mkrepo $r; done

t=0
for target in "$@"; do
    t=$((t + 1))
    server_bin "$target"
    name="owed$t"
    PORT=$(start_server "$name" --nproc "$WORKERS" --trusted-proxy 127.0.0.1 \
        --mirror "$(mirror_arg "$name" held "$TMP/held.git")" \
        --mirror "$(mirror_arg "$name" r1 "$TMP/r1.git")" \
        --mirror "$(mirror_arg "$name" r2 "$TMP/r2.git")")
    PID=$(cat "$TMP/$name.pid")
    for r in held r1 r2; do wait_served "$PORT" "/$r/commit/$(git -C "$TMP/$r.git" rev-parse main).txt"; done
    places=$(sed -n 's/.*costly work: \([0-9]*\) place.*/\1/p' "$TMP/$name.log" | head -1)
    echo "server $target ($BIN), $WORKERS workers, ${places:-?} places; loadavg $(loadavg)"
    # Every git run in it stands at the FIFO from here: its commits first.
    git -C "$TMP/held.git" rev-list main >"$TMP/held.commits"
    rm -f "$TMP/held.git/objects/info/alternates"
    mkdir -p "$TMP/held.git/objects/info"
    mkfifo "$TMP/held.git/objects/info/alternates"
    python3 -I -u - "$PORT" "$PID" "$TMP/held.git" "${places:-4}" "$LISTINGS" "$POSTS" "$HEAD_KB" "$HOLD" \
        "$PROBE_MS" "$TMP/held.commits" <<'PY'
import os, socket, subprocess, sys, threading, time

port, pid, held = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
places, listings, posts, head_kb, hold, probe_ms = (int(a) for a in sys.argv[4:10])
ABUSER = "198.51.100.7"

def overflows():
    """The kernel's count of connections dropped for a full listen queue."""
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return int(dict(zip(names.split()[1:], values.split()[1:]))["ListenOverflows"])
    return 0

def rss_mb():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0

def ask(raw, timeout=30, sent=None):
    """Sends raw bytes on a connection of its own; the status, or 0."""
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(timeout)
    try:
        s.sendall(raw)
        if sent:
            sent()
        got = b""
        while b"\r\n" not in got:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        return int(got.split(b" ", 2)[1]) if got.startswith(b"HTTP/1.1 ") else 0
    except OSError:
        return 0
    finally:
        s.close()

def get(path, extra=""):
    return f"GET {path} HTTP/1.1\r\nhost: x\r\nconnection: close\r\n{extra}\r\n".encode()

# The listings, answered at once while the places are free.
counts = {200: 0, 503: 0}
other = 0
for repo in ("r1", "r2"):
    for _ in range(listings):
        code = ask(get(f"/{repo}.git/info/refs?service=git-upload-pack", f"x-forwarded-for: {ABUSER}\r\n"))
        if code in counts:
            counts[code] += 1
        else:
            other += 1
print(f"  listings  {counts[200]} answered 200, {counts[503]} refused 503, {other} other")

# The places held: a .patch of a commit of its own each, from an address of
# its own each (127.0.0.k), their git runs standing in the FIFO's open.
commits = open(sys.argv[10]).read().split()
holders = []
for k in range(places):
    s = socket.socket()
    s.bind((f"127.0.0.{k + 10}", 0))
    s.connect(("127.0.0.1", port))
    s.sendall(get(f"/held/commit/{commits[k]}.patch"))
    holders.append(s)
def standing():
    out = subprocess.run(["pgrep", "-f", "format-patch", "-P", str(pid)], capture_output=True, text=True).stdout
    return len(out.split())
for _ in range(600):
    if standing() >= places:
        break
    time.sleep(0.05)
print(f"  holders   {standing()} of {places} git runs standing in the FIFO")

# The probes, from 127.0.0.2, all the while, in a process of their own: the
# POSTs' threads, answered at once, would otherwise hold the interpreter's
# lock while a probe waits for it, and the probe would count that time.
import multiprocessing
stop = multiprocessing.Event()
PAGES = ("/robots.txt", "/r1/tree/main/")
def probe(out):
    probe_pages = {p: [] for p in PAGES}
    while not stop.is_set():
        for path in probe_pages:
            start = time.monotonic()
            s = socket.socket()
            s.bind(("127.0.0.2", 0))
            s.settimeout(15)
            code = 0
            try:
                s.connect(("127.0.0.1", port))
                s.sendall(get(path))
                got = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
                if got.startswith(b"HTTP/1.1 "):
                    code = int(got.split(b" ", 2)[1])
            except OSError:
                pass
            finally:
                s.close()
            ms = (time.monotonic() - start) * 1000
            probe_pages[path].append((start, ms, code))
        time.sleep(probe_ms / 1000)
    out.send(probe_pages)
probe_end, probe_out = multiprocessing.Pipe(duplex=False)
prober = multiprocessing.Process(target=probe, args=(probe_out,), daemon=True)
prober.start()

# The POSTs: heads of about head_kb KB in fields of 8,000 bytes.
fields = "".join(f"x-pad-{i}: {'p' * 8000}\r\n" for i in range(head_kb * 1000 // 8014))
body = b"0014command=ls-refs\n0000"
rss_before = rss_mb()
overflows_before = overflows()
results = {}
sent = [0]
lock = threading.Lock()
def one_sent():
    with lock:
        sent[0] += 1
def post(i):
    repo = ("r1", "r2")[i % 2]
    raw = (f"POST /{repo}.git/git-upload-pack HTTP/1.1\r\nhost: x\r\nconnection: close\r\n"
           f"x-forwarded-for: {ABUSER}\r\ngit-protocol: version=2\r\n"
           f"content-type: application/x-git-upload-pack-request\r\n{fields}"
           f"content-length: {len(body)}\r\n\r\n").encode() + body
    code = ask(raw, timeout=hold + 60, sent=one_sent)
    with lock:
        results[i] = code
sent_at = time.monotonic()
threads = [threading.Thread(target=post, args=(i,), daemon=True) for i in range(posts)]
for th in threads:
    th.start()
most_waiting, most_rss = 0, rss_before
end = time.monotonic() + hold
while time.monotonic() < end:
    # Sent whole and not answered: waiting in the server.
    with lock:
        waiting = sent[0] - len(results)
    most_waiting = max(most_waiting, waiting)
    most_rss = max(most_rss, rss_mb())
    time.sleep(0.2)
with lock:
    refused = sum(1 for c in results.values() if c == 503)
    otherwise = sum(1 for c in results.values() if c != 503)
    waiting_end = posts - len(results)
rss_held = rss_mb()
overflowed = overflows() - overflows_before
# Let go: the FIFO opened for writing and closed, the holders read.
fifo = os.path.join(held, "objects/info/alternates")
try:
    os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
except OSError as e:
    print(f"  (the FIFO had no reader: {e})")
os.unlink(fifo)
for s in holders:
    s.close()
for th in threads:
    th.join()
stop.set()
probe_pages = probe_end.recv()
prober.join()
time.sleep(2)
with lock:
    later = sorted(set(results.values()))
print(f"  posts     {refused} refused 503, {otherwise} answered otherwise, {waiting_end} still waiting after {hold} s"
      f" (at most {most_waiting} at once, heads of {len(fields) // 1000} KB: about {waiting_end * len(fields) / 1e6:.0f} MB);"
      f" answers once let go: {later}")
print(f"  server    RSS {rss_before:.0f} MB before the POSTs, {most_rss:.0f} MB at most, {rss_held:.0f} MB with them"
      f" waiting, {rss_mb():.0f} MB after; {overflowed} connections overflowed a listen queue meanwhile"
      " (the machine's, SYNs a client sends again after 1 s, 3 s, 7 s...)")
# The probes begun while the POSTs were sent and held, the same window
# whatever each server did with them.
for path, samples in probe_pages.items():
    window = [(m, code) for at, m, code in samples if sent_at <= at < sent_at + hold]
    ms = sorted(m for m, _ in window)
    failed = sum(1 for _, code in window if code != 200)
    if not ms:
        continue
    p = lambda q: ms[min(len(ms) - 1, int(q * len(ms)))]
    print(f"  probe     {path}: {len(ms)} asked, p50 {p(0.5):.0f} ms, p99 {p(0.99):.0f} ms, max {ms[-1]:.0f} ms,"
          f" {failed} not 200")
PY
    kill "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
done
