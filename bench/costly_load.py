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

The ordinary day of bench/ordinary_day.sh adds three:

  costly_load.py relay PORT FROM COUNT PORTS SECONDS [RATE]
      COUNT listeners on 127.0.0.1, the k-th passing what it takes to
      PORT from the address loop k of FROM would have: git cannot choose
      its source address, so a git client k of FROM is given the k-th
      listener. Their ports go to the file PORTS, one a line, renamed into
      place once all listen. Ends on a SIGTERM or after SECONDS. Given a
      RATE in bytes a second (0: none), each connection passes the
      server's answer on no faster, reading it from a small receive
      buffer: the server sees a client that reads slowly (bench/slow_clones.sh).
  costly_load.py batch N TIMEOUT PORTS OUT COMMAND...
      Runs N copies of COMMAND at once, "{k}" in its words made the copy's
      number and "{port}" the port on line k % (lines) of PORTS; each is
      killed past TIMEOUT seconds. Writes to OUT "ok failed seconds", the
      seconds from the first start to the last end, then the failures'
      last lines of error output, each with its count.
  costly_load.py each N TIMEOUT PORTS OUT COMMAND...
      The copies of batch, each told apart: a line a copy in OUT, "k exit
      seconds why", its exit code (-9 when killed past TIMEOUT), the
      seconds from the start to its end and its last line of error output
      ("-" when it has none).
  costly_load.py clone PORT PATH
      One clone of PATH as the clone loop asks it, from 127.0.0.1, its pack
      read at once and thrown away (bench/slow_clones.sh): exits 0 when the
      pack ended whole, else 1 with the reason on stderr.
  costly_load.py visit PORT N PAGES SECONDS SEED OUT LIST
      N visitors, visitor k from 127.0.0.(k+2), each viewing at most PAGES
      pages and none begun once SECONDS passed: a page of a kind drawn at
      random, an address of that kind drawn from the lines "KIND PATH" of
      the file LIST, then 1 to 3 s of reading; drawn from a generator
      seeded by SEED and k, so that a run asks what the run before asked.
      Writes to OUT, per kind and then for "all": "kind pages 2xx 503
      other p50 p99", the times in ms of the pages answered 2xx.
  costly_load.py pages REPO SEED
      The LIST of visit for git's history in the bare repository REPO
      served as /git: the log from HEAD and from older commits, commits
      and their .patch, .diff and .summary, blames of diff.c, Makefile and
      README.md, files' histories, searches, folders and .tar.gz archives.

Every request goes to 127.0.0.1 only, and every wait is bounded."""
import http.client
import itertools
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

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
        # A header the page needs may follow its URL: "URL|name:value".
        url, _, header = urls[i % len(urls)].replace("{n}", "%d" % next(SERIAL)).partition("|")
        headers = dict([header.split(":", 1)]) if header else {}
        try:
            c = http.client.HTTPConnection(HOST, port, timeout=LOOP_TIMEOUT, source_address=(src, 0))
            c.request("GET", url, headers=headers)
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


def clone(port, path):
    counts = Counts()
    try:
        clone_once(port, HOST, path, counts)
    except (OSError, http.client.HTTPException, ValueError) as e:
        sys.exit("clone of %s: %s" % (path, e))
    code = list(counts.codes)[0]
    if code != 200:
        sys.exit("clone of %s: %s" % (path, "answered %d" % code if code else "its pack was cut short"))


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


def pump(src, dst, done, rate=0):
    try:
        start = time.monotonic()
        passed = 0
        while True:
            chunk = src.recv(1 << 16)
            if not chunk:
                break
            dst.sendall(chunk)
            if rate:
                # Paced from the connection's start, so that the waits'
                # own overshoots do not add up to a slower rate.
                passed += len(chunk)
                time.sleep(max(0.0, start + passed / rate - time.monotonic()))
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    done.release()


# What a paced connection takes from the server ahead of its pace: about
# what a distant client's window holds, where loopback would let the
# kernel buffer megabytes and the server would see a fast reader for
# seconds.
PACED_RECEIVE_BUFFER = 1 << 18


def relay_one(client, upstream_from, port, rate):
    up = socket.socket()
    try:
        if rate:
            up.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, PACED_RECEIVE_BUFFER)
        up.bind((upstream_from, 0))
        up.settimeout(LOOP_TIMEOUT * 2)
        client.settimeout(LOOP_TIMEOUT * 2)
        up.connect((HOST, port))
        done = threading.Semaphore(0)
        threading.Thread(target=pump, args=(client, up, done), daemon=True).start()
        pump(up, client, done, rate)
        # Both ways end, each by its end or by its bound, before the close.
        done.acquire()
        done.acquire()
    except OSError:
        pass
    finally:
        up.close()
        client.close()


def relay(port, mode, count, ports, seconds, rate):
    listeners = []
    for _ in range(count):
        s = socket.socket()
        s.bind((HOST, 0))
        s.listen(256)
        listeners.append(s)
    with open(ports + ".new", "w") as f:
        f.write("".join("%d\n" % s.getsockname()[1] for s in listeners))
    os.rename(ports + ".new", ports)

    def accept(s, k):
        while True:
            try:
                client, _ = s.accept()
            except OSError:
                return
            threading.Thread(target=relay_one, args=(client, source(mode, k), port, rate), daemon=True).start()

    for k, s in enumerate(listeners):
        threading.Thread(target=accept, args=(s, k), daemon=True).start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    done.wait(seconds)
    os._exit(0)


def copies(n, timeout, ports, command):
    """Runs the copies of batch and each; returns, for each, its exit
    code, its seconds from the start to its end and its last line of
    error output (None when it has none), and the seconds of them all."""
    with open(ports) as f:
        port_list = [line.strip() for line in f if line.strip()]
    start = time.monotonic()
    procs = []
    for k in range(n):
        argv = [w.replace("{k}", str(k)).replace("{port}", port_list[k % len(port_list)]) for w in command]
        procs.append(subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE))
    # One reader a process, so that none blocks on a full pipe while
    # another is waited for.
    errors = [b""] * n
    codes = [None] * n
    ends = [0.0] * n

    def finish(k):
        p = procs[k]
        try:
            _, errors[k] = p.communicate(timeout=max(0.0, start + timeout - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            _, errors[k] = p.communicate()
            errors[k] += b"\n(killed past %d s)" % timeout
        codes[k] = p.returncode
        ends[k] = time.monotonic() - start

    waiters = [threading.Thread(target=finish, args=(k,)) for k in range(n)]
    for w in waiters:
        w.start()
    for w in waiters:
        w.join()
    wall = time.monotonic() - start
    last = []
    for k in range(n):
        lines = [line for line in errors[k].decode(errors="replace").splitlines() if line.strip()]
        # The relay's ports differ by address; the reasons do not.
        last.append(re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:(relay)", lines[-1].strip()) if lines else None)
    return [(codes[k], ends[k], last[k]) for k in range(n)], wall


def batch(n, timeout, ports, out, command):
    ran, wall = copies(n, timeout, ports, command)
    failed = {}
    for code, _, last in ran:
        if code != 0:
            why = last or "exit %s" % code
            failed[why] = failed.get(why, 0) + 1
    with open(out, "w") as f:
        f.write("%d %d %.1f\n" % (n - sum(failed.values()), sum(failed.values()), wall))
        for why, count in sorted(failed.items(), key=lambda i: -i[1]):
            f.write("%d x %s\n" % (count, why))


def each(n, timeout, ports, out, command):
    ran, _ = copies(n, timeout, ports, command)
    with open(out, "w") as f:
        for k, (code, seconds, last) in enumerate(ran):
            f.write("%d %d %.1f %s\n" % (k, code, seconds, last or "-"))


# How often a visitor picks each kind of page; those not named, once.
VISIT_WEIGHTS = {"log": 2, "commit": 2, "folder": 2, "archive": 0.5}
PAGE_TIMEOUT = 180  # past a page's longest wait for a place (60 s) and its work


def visitor(port, k, pages, end, seed, kinds, results):
    rng = random.Random(seed * 1000 + k)
    names = sorted(kinds)
    weights = [VISIT_WEIGHTS.get(name, 1) for name in names]
    for _ in range(pages):
        if time.monotonic() >= end:
            return
        kind = rng.choices(names, weights)[0]
        path = rng.choice(kinds[kind])
        t0 = time.monotonic()
        try:
            c = http.client.HTTPConnection(HOST, port, timeout=PAGE_TIMEOUT, source_address=(source("many", k), 0))
            c.request("GET", path)
            r = c.getresponse()
            body = r.read()
            c.close()
            code = r.status
            if 200 <= code < 300 and kind != "archive" and body.rstrip(b"\n").rsplit(b"\n", 1)[-1].startswith(b"[cut: "):
                code = 0
        except (OSError, http.client.HTTPException):
            code = 0
        results.append((kind, code, (time.monotonic() - t0) * 1000))
        reading = rng.uniform(1.0, 3.0)
        time.sleep(max(0.0, min(reading, end - time.monotonic())))


def visit(port, n, pages, seconds, seed, out, listing):
    kinds = {}
    with open(listing) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                kinds.setdefault(parts[0], []).append(parts[1])
    results = []
    end = time.monotonic() + seconds
    visitors = [threading.Thread(target=visitor, args=(port, k, pages, end, seed, kinds, results), daemon=True)
                for k in range(n)]
    for v in visitors:
        v.start()
    # A page begun before the end has PAGE_TIMEOUT to finish.
    for v in visitors:
        v.join(max(0.0, end + PAGE_TIMEOUT + 5 - time.monotonic()))
    rows = []
    for kind in sorted(kinds) + ["all"]:
        got = [r for r in list(results) if kind == "all" or r[0] == kind]
        ok = sorted(ms for _, code, ms in got if 200 <= code < 300)
        busy = sum(1 for _, code, _ in got if code == 503)
        p50 = "%.0f" % percentile(ok, 50) if ok else "-"
        p99 = "%.0f" % percentile(ok, 99) if ok else "-"
        rows.append("%s %d %d %d %d %s %s\n" % (kind, len(got), len(ok), busy, len(got) - len(ok) - busy, p50, p99))
    with open(out, "w") as f:
        f.writelines(rows)
    os._exit(0)


def pages(repo, seed):
    rng = random.Random(seed)

    def git(*args):
        return subprocess.run(["git", "-C", repo] + list(args), check=True, capture_output=True,
                              text=True).stdout.split("\n")

    commits = [c for c in git("rev-list", "--no-merges", "-n", "600", "HEAD") if c]
    picked = rng.sample(commits, min(60, len(commits)))
    files = [f for f in git("ls-tree", "-r", "--name-only", "HEAD") if f]
    folders = [d for d in git("ls-tree", "-r", "-d", "--name-only", "HEAD") if d]
    out = ["log /git/log/"] + ["log /git/log/?from=%s" % c for c in picked[:20]]
    for c in picked:
        out += ["commit /git/commit/%s" % c, "patch /git/commit/%s.patch" % c, "diff /git/commit/%s.diff" % c,
                "summary /git/commit/%s.summary" % c]
    for name in ("diff.c", "Makefile", "README.md"):
        out += ["blame /git/blame/-/%s" % name] + ["blame /git/blame/%s/%s" % (c, name) for c in picked[:5]]
    for name in ["diff.c", "Makefile", "README.md"] + rng.sample(files, min(20, len(files))):
        out.append("history /git/history/-/%s" % urllib.parse.quote(name))
    for word in ("strbuf_addf", "oid_to_hex", "repo_config_get_bool", "die_errno", "parse_options", "xmalloc",
                 "commit_graph", "packed_git", "run_command", "lookup_commit_reference", "fsmonitor", "sparse"):
        out.append("search /git/search/-/?q=%s" % word)
    out += ["folder /git/tree/-/"] + ["folder /git/tree/-/%s/" % urllib.parse.quote(d)
                                      for d in rng.sample(folders, min(40, len(folders)))]
    out += ["archive /git/commit/%s.tar.gz" % c for c in picked[:10]]
    print("\n".join(out))


def main():
    what = sys.argv[1]
    a = sys.argv[2:]
    if what == "load":
        load(int(a[0]), a[1], int(a[2]), a[3], float(a[4]), a[5], a[6:])
    elif what == "probe":
        probe(int(a[0]), int(a[1]), float(a[2]), float(a[3]), a[4], a[5])
    elif what == "quiet":
        quiet(int(a[0]), float(a[1]))
    elif what == "relay":
        relay(int(a[0]), a[1], int(a[2]), a[3], float(a[4]), float(a[5]) if len(a) > 5 else 0.0)
    elif what == "batch":
        batch(int(a[0]), float(a[1]), a[2], a[3], a[4:])
    elif what == "each":
        each(int(a[0]), float(a[1]), a[2], a[3], a[4:])
    elif what == "clone":
        clone(int(a[0]), a[1])
    elif what == "visit":
        visit(int(a[0]), int(a[1]), int(a[2]), float(a[3]), int(a[4]), a[5], a[6])
    elif what == "pages":
        pages(a[0], int(a[1]))
    else:
        sys.exit("load, probe, quiet, relay, batch, each, clone, visit or pages")


main()
