#!/usr/bin/env python3
"""The two sides of bench/costly_share.sh, each in its own process so that
neither waits on the other's interpreter:

  costly_load.py load PORT KIND CLIENTS FROM SECONDS OUT [URL...]
      CLIENTS loops of KIND until SECONDS pass or a SIGTERM comes; then
      writes what they got to OUT, one line: "200 503 other seconds [KB
      read]", seconds being how long the loops ran: counts mean little
      without it. A request still under way at the end is not counted.
      KIND is
        get    views the URLs in turn, each loop from its own place in the
               list; "{n}" in a URL becomes a number no view used before
               (a search nothing kept can answer); a 200 whose last line
               says git was cut at its CPU bound counts as other;
        clone  what a fresh `git clone` of URL asks over HTTP (protocol
               version 2: the refs, then every branch and tag wanted and
               nothing had), the pack read to its end and thrown away:
               the server does a clone's work, the load's cores index no
               pack; a clone counts as 200 only when its pack ended;
        slow   reads the answer to URL 2 KB every 0.25 s with a 4 KB
               receive buffer, asking again when it ends.
      FROM is "one" (every loop from 127.0.0.2) or "many" (loop k from
      127.0.0.(k+2)).
  costly_load.py probe PORT PROBES MAX_PROBE SECONDS ETAG PATH
      From 127.0.0.1, one after another: /robots.txt, PATH asked again
      with ETAG (a 304), PATH; PROBES rounds of the three, spread over
      SECONDS (round k begins no sooner than k*SECONDS/PROBES after the
      first), so that they sample the whole of the loops' time rather
      than its first moments; none begins once SECONDS passed. A probe
      fails on a code other than 200 or 304, on no answer, or past
      MAX_PROBE seconds; a failed one counts as MAX_PROBE. Prints for
      each "p50 p99 failed/probes", in ms.
  costly_load.py quiet PID SECONDS
      Waits until the process PID and its children spend under 20 ms of
      CPU in a second, for at most SECONDS; prints how long it waited.

Every request goes to 127.0.0.1 only, and every wait is bounded."""
import http.client
import itertools
import os
import signal
import socket
import sys
import threading
import time

HOST = "127.0.0.1"
LOOP_TIMEOUT = 300  # a costly view may take minutes; it gives up after that


def source(mode, k):
    return "127.0.0.%d" % (2 + (k if mode == "many" else 0))


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.codes = {}
        self.bytes = 0

    def add(self, code, got=0):
        with self.lock:
            self.codes[code] = self.codes.get(code, 0) + 1
            self.bytes += got

    def read(self, got):
        with self.lock:
            self.bytes += got

    def line(self, kind, seconds):
        with self.lock:
            ok = self.codes.get(200, 0)
            busy = self.codes.get(503, 0)
            other = sum(self.codes.values()) - ok - busy
            text = "%d %d %d %.1f" % (ok, busy, other, seconds)
            return text + (" %d" % (self.bytes // 1000) if kind == "slow" else "")


SERIAL = itertools.count()


def get_loop(port, src, urls, first, counts, stop):
    for i in itertools.count(first):
        if stop.is_set():
            return
        url = urls[i % len(urls)].replace("{n}", "%d" % next(SERIAL))
        try:
            c = http.client.HTTPConnection(HOST, port, timeout=LOOP_TIMEOUT, source_address=(src, 0))
            c.request("GET", url)
            r = c.getresponse()
            body = r.read()
            # A view cut at git's CPU bound is answered 200 and says so in
            # its last line: not the whole answer, so not counted as one.
            cut = r.status == 200 and body.rstrip(b"\n").rsplit(b"\n", 1)[-1].startswith(b"[cut: ")
            counts.add(0 if cut else r.status)
            c.close()
        except (OSError, http.client.HTTPException):
            counts.add(0)
            time.sleep(0.1)  # a server that refuses connections is not hammered


def pkt(text):
    return b"%04x" % (len(text) + 4) + text


def pkt_lines(data):
    at = 0
    while at + 4 <= len(data):
        n = int(data[at:at + 4], 16)
        if n < 4:
            at += 4
            continue
        yield data[at + 4:at + n]
        at += n


def clone_once(port, src, path, counts):
    headers = {"Git-Protocol": "version=2", "User-Agent": "git/2.39.5"}
    c = http.client.HTTPConnection(HOST, port, timeout=LOOP_TIMEOUT, source_address=(src, 0))
    c.request("GET", path + "/info/refs?service=git-upload-pack", headers=headers)
    r = c.getresponse()
    r.read()
    if r.status != 200:
        counts.add(r.status)
        return
    post = dict(headers, **{"Content-Type": "application/x-git-upload-pack-request",
                            "Accept": "application/x-git-upload-pack-result"})
    body = (pkt(b"command=ls-refs\n") + b"0001" + pkt(b"peel\n") + pkt(b"symrefs\n") +
            pkt(b"ref-prefix HEAD\n") + pkt(b"ref-prefix refs/heads/\n") + pkt(b"ref-prefix refs/tags/\n") + b"0000")
    c.request("POST", path + "/git-upload-pack", body=body, headers=post)
    r = c.getresponse()
    refs = r.read()
    if r.status != 200:
        counts.add(r.status)
        return
    wants = sorted({line.split(b" ")[0] for line in pkt_lines(refs)})
    body = (pkt(b"command=fetch\n") + b"0001" + pkt(b"thin-pack\n") + pkt(b"no-progress\n") + pkt(b"ofs-delta\n") +
            b"".join(pkt(b"want " + w + b"\n") for w in wants) + pkt(b"done\n") + b"0000")
    c.request("POST", path + "/git-upload-pack", body=body, headers=post)
    r = c.getresponse()
    head = b""
    tail = b""
    while True:
        chunk = r.read(1 << 16)
        if not chunk:
            break
        if len(head) < 64:
            head += chunk[:64]
        tail = (tail + chunk)[-4:]
    c.close()
    # The pack's section begins with "packfile" and the answer ends with
    # a flush: anything else is a clone cut short.
    whole = r.status == 200 and b"packfile" in head and tail == b"0000" and len(wants) > 0
    counts.add(200 if whole else (r.status if r.status != 200 else 0))


def clone_loop(port, src, urls, first, counts, stop):
    while not stop.is_set():
        try:
            clone_once(port, src, urls[0], counts)
        except (OSError, http.client.HTTPException, ValueError):
            counts.add(0)
            time.sleep(0.1)


def slow_loop(port, src, urls, first, counts, stop):
    while not stop.is_set():
        s = socket.socket()
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.bind((src, 0))
            s.settimeout(LOOP_TIMEOUT)
            s.connect((HOST, port))
            s.sendall(b"GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n" % (urls[0].encode(), HOST.encode(), port))
            got = s.recv(2048)
            code = int(got.split(b" ", 2)[1]) if got.startswith(b"HTTP/1.1 ") else 0
            counts.add(code, len(got))
            while not stop.is_set():
                time.sleep(0.25)
                more = s.recv(2048)
                if not more:
                    break
                counts.read(len(more))
        except (OSError, ValueError, IndexError):
            counts.add(0)
            time.sleep(0.1)
        finally:
            s.close()


def load(port, kind, clients, mode, seconds, out, urls):
    loop = {"get": get_loop, "clone": clone_loop, "slow": slow_loop}[kind]
    counts = Counts()
    stop = threading.Event()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    start = time.monotonic()
    for k in range(clients):
        threading.Thread(target=loop, args=(port, source(mode, k), urls, k, counts, stop), daemon=True).start()
    done.wait(seconds)
    stop.set()
    with open(out, "w") as f:
        f.write(counts.line(kind, time.monotonic() - start) + "\n")
    # Requests still under way end with the process: their sockets close.
    os._exit(0)


def percentile(sorted_ms, p):
    return sorted_ms[(len(sorted_ms) - 1) * p // 100]


def probe(port, probes, max_probe, seconds, etag, path):
    kinds = [("/robots.txt", {}), (path, {"If-None-Match": etag}), (path, {})]
    times = [[] for _ in kinds]
    failed = [0 for _ in kinds]
    start = time.monotonic()
    end = start + seconds
    for k in range(probes):
        if time.monotonic() >= end:
            break
        time.sleep(max(0.0, start + k * seconds / probes - time.monotonic()))
        for i, (url, headers) in enumerate(kinds):
            t0 = time.monotonic()
            ok = False
            try:
                c = http.client.HTTPConnection(HOST, port, timeout=max_probe, source_address=("127.0.0.1", 0))
                c.request("GET", url, headers=headers)
                r = c.getresponse()
                r.read()
                c.close()
                ok = r.status in (200, 304)
            except (OSError, http.client.HTTPException):
                pass
            t = time.monotonic() - t0
            if not ok or t > max_probe:
                failed[i] += 1
                t = max_probe
            times[i].append(t * 1000)
    parts = []
    for i in range(len(kinds)):
        ms = sorted(times[i])
        parts.append("%8.1f %8.1f %7s" % (percentile(ms, 50), percentile(ms, 99), "%d/%d" % (failed[i], len(ms))))
    print(" | ".join(parts))


def ticks(pid):
    """CPU ticks of pid (with the children it waited for) and of its live
    descendants."""
    parents = {}
    spent = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parents[int(entry)] = int(fields[1])
        spent[int(entry)] = sum(int(v) for v in fields[11:15])
    total = 0
    for p in spent:
        q = p
        while q and q != pid:
            q = parents.get(q, 0)
        if q == pid:
            total += spent[p]
    return total


def quiet(pid, seconds):
    tick = os.sysconf("SC_CLK_TCK")
    start = time.monotonic()
    before = ticks(pid)
    while time.monotonic() - start < seconds:
        time.sleep(1)
        now = ticks(pid)
        if (now - before) * 1000 // tick < 20:
            break
        before = now
    print("%.0f" % (time.monotonic() - start))


def main():
    what = sys.argv[1]
    a = sys.argv[2:]
    if what == "load":
        load(int(a[0]), a[1], int(a[2]), a[3], float(a[4]), a[5], a[6:])
    elif what == "probe":
        probe(int(a[0]), int(a[1]), float(a[2]), float(a[3]), a[4], a[5])
    elif what == "quiet":
        quiet(int(a[0]), float(a[1]))
    else:
        sys.exit("load, probe or quiet")


main()
