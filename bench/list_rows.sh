#!/bin/sh
# The lists over pushes that make their rows or their count large: for each
# address, the answer's status and size, the server's own CPU time, and its
# resident memory before the request with its peak during it (the peak set
# back to the present through /proc/PID/clear_refs first). The shapes:
#
#   tags      250 annotated tags, each with a message of 1 MB of "&<" lines
#             (a push of about 1 MB: the messages are deltas of one another);
#             the tag list, the log (which labels its rows with them) and
#             one tag's own page;
#   branches  4,000 branches, each on a commit of its own whose first line
#             is 4 KB of "&"; the branch list;
#   wide      one folder of 100,000 empty files (a push of some hundred
#             kilobytes); its tree page and its column in the column browser;
#   widenames the same with names of 600 bytes (a tree of 63 MB, within the
#             bound on an object read whole);
#   thousand  a folder of exactly 1,000 empty files, what the two above
#             cost at most past the read of their tree.
#
#   bench/list_rows.sh [build dir or server binary]...
#
# Given several servers, each is measured in turn on the same repository,
# so an earlier build stands beside this one:
#   bench/list_rows.sh /tmp/earlier/morvane.kevra build
# CPU times come from /proc/PID/stat in clock ticks (10 ms).
#
# Measured on a shared machine (load 23), the build before the lists were
# bounded, then this one (answer bytes, server ms, peak MiB):
#   tags          44 KB, 6880, 477   ->  44 KB, 20, 0
#   tag t007      3.34 MB, 50, 2     ->  223 KB, 30, 2
#   branches      83.9 MB, 1270, 30  ->  12.3 MB, 550, 34 (3 KB a row)
#   thousand      410 KB, 30, 2      ->  410 KB, 40, 2 (the same bytes)
#   wide          40.2 MB, 910, 50   ->  407 KB, 50, 5
#   widenames     159 MB, 3060, 209  ->  1.6 MB, 810, 59 (the read of a
#                 tree of 63 MB)
#   wide, column  19.9 MB, 410, 22   ->  199 KB, 60, 4
# The log cost 30 ms in both: the mirror's refs are packed with their
# peeled ids, so it reads no tag.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/server.sh"
[ $# -gt 0 ] || set -- build

W="$TMP/work"
git init -q -b main "$W"
python3 - "$TMP/stream" <<'PY'
import sys
out = open(sys.argv[1], "wb")
out.write(b"blob\nmark :1\ndata 0\n\n")
def commit(ref, msg, files=(), parent=None, mark=None):
    out.write(b"commit %s\n" % ref)
    if mark:
        out.write(b"mark :%d\n" % mark)
    out.write(b"committer Bench <bench@example.org> 1700000000 +0000\ndata %d\n%s\n" % (len(msg), msg))
    if parent:
        out.write(b"from %s\n" % parent)
    for path in files:
        out.write(b"M 100644 :1 %s\n" % path)
    out.write(b"\n")
commit(b"refs/heads/main", b"root", [b"README"], mark=2)
commit(b"refs/heads/main", b"wide", [b"wide/f%06d" % i for i in range(100000)], mark=3)
commit(b"refs/heads/main", b"wide names", [b"widenames/%06d" % i + b"n" * 594 for i in range(100000)], mark=4)
commit(b"refs/heads/main", b"thousand", [b"thousand/f%06d" % i for i in range(1000)], mark=5)
for b in range(4000):
    commit(b"refs/heads/b%04d" % b, b"&" * 4096 + b"\n\nbranch %d\n" % b, parent=b":2")
message = b"&<\n" * 333333
for t in range(250):
    out.write(b"tag t%03d\nfrom :2\ntagger Bench <bench@example.org> %d +0000\ndata %d\n%s\n"
              % (t, 1700000000 + t, len(message), message))
out.close()
PY
git -C "$W" fast-import --quiet <"$TMP/stream"
git -C "$W" repack -adq
rm "$TMP/stream"

# measure PID PORT PATH [HEADER]: one request and its line of figures.
measure() {
    _path=$3
    set -- $(page_cost "$1" "$2" "$3" -H "${4:-x-bench: 1}")
    printf '  %-40s %4s %12s %9s %9s\n' "$_path" "$1" "$2" "$3" "$5"
}

for target in "$@"; do
    server_bin "$target"
    PORT=$(start_server rows --mirror "rows,file://$W")
    PID=$(cat "$TMP/rows.pid")
    wait_served "$PORT" "/rows/tree/main/"
    echo "server $BIN; loadavg $(loadavg)"
    printf '  %-40s %4s %12s %9s %9s\n' address code "answer B" "own ms" "peak MiB"
    wide=$(git -C "$W" rev-parse main:wide)
    for path in /rows/tags/ /rows/log/ /rows/tags/t007 /rows/heads/ /rows/tree/main/thousand/ \
        /rows/tree/main/wide/ /rows/tree/main/wide/ /rows/tree/main/widenames/; do
        measure "$PID" "$PORT" "$path"
    done
    measure "$PID" "$PORT" "/rows/miller/main/$wide?name=wide&prefix=%2fwide" "hx-request: true"
    kill "$PID"
    wait "$PID" 2>/dev/null || true
    rm -rf "$TMP/rows" "$TMP/rows.pid"
done
