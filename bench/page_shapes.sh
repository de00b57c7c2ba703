#!/bin/sh
# Every page kind over the content a small push can bring that makes a
# page, or git's work for it, large: for each address, the answer's status
# and size, the server's own CPU time and that of the git runs it waited
# for, and its peak resident memory above what it held before (the peak
# set back to the present through /proc/PID/clear_refs first). The shapes:
#
#   blame      two commits whose subjects are 450 KB of "<" and "&" own
#              alternate lines of a file of BLAME_LINES lines (200 unless
#              set: each line is a chunk of its own, so a build that
#              writes each chunk's subject writes BLAME_LINES of them)
#   escaped    a file of 20 lines of 250 KB of "<&" (5 MB): its blob,
#              blame and history pages
#   wide       a folder of 100,000 empty files, and one of 50,000 whose
#              names are 1 KB long (a tree of 51 MB, within what the server
#              reads whole): their tree, miller and plain listings; beside
#              them a folder of exactly 1,000, the most a tree page lists
#   branches   4,000 branches, each on a commit with a 4 KB subject of "&"
#   tags       250 annotated tags, each with a 1 MB message of lines of
#              "&<": the tags page, one tag's own page, and the log, which
#              labels its rows with them
#   renamed    a 50 MB file renamed whole, and renamed with one line added:
#              .patch and .diff (git finds an exact rename by its id)
#   loose      the empty tree over a parent of 100,000 files whose objects
#              are loose, as pushes in small pieces leave them: the commit
#              page, .stat, .diff and .patch
#
#   bench/page_shapes.sh [build dir or server binary]...
#
# Given several servers, each is measured in turn on the same repositories,
# so an earlier build stands beside this one:
#   bench/page_shapes.sh /tmp/earlier/morvane.kevra build
# A build that writes whatever a push gives it may take minutes, and disk,
# on some of these: every request is cut by curl after MAX_TIME seconds
# (180 unless set), and its row says 000 then. CPU times come from
# /proc/PID/stat in clock ticks (10 ms).
#
# Measured at load 11, the build before pages were bounded by what they
# write, then the one after (answer bytes; server ms + git ms):
#   blame, 200 lines    405 MB; 2150 + 2270   ->  551 KB; 30 + 40
#   blob of <&          22.5 MB; 160          ->  5.4 KB; 30
#   wide folder         41.3 MB; 830          ->  418 KB; 440
#   branches            84.0 MB; 900          ->  12.3 MB; 440
#   tags                500 (out of memory)   ->  44.7 KB; 0
#   renamed .patch      107 MB; 360 + 3060    ->  396 B; 10 + 1940
#   loose .stat         2.3 MB; 20 + 25880    ->  a cut line; 10 + 9960
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/server.sh"
[ $# -gt 0 ] || set -- build
BLAME_LINES=${BLAME_LINES:-200}

# Three repositories, each from one fast-import stream: the lists, whose
# refs would crowd every other page's, the shapes, and the loose one.
python3 - "$TMP" "$BLAME_LINES" <<'PY'
import sys
tmp, blame_lines = sys.argv[1], int(sys.argv[2])

class Stream:
    def __init__(self, path):
        self.out = open(path, "wb")
        self.mark = 0
        self.t = 1700000000
    def blob(self, data):
        self.mark += 1
        self.out.write(b"blob\nmark :%d\ndata %d\n" % (self.mark, len(data)) + data + b"\n")
        return self.mark
    def commit(self, ref, msg, files=(), parent=None, deleteall=False):
        self.t += 60
        self.mark += 1
        self.out.write(b"commit %s\nmark :%d\n" % (ref, self.mark))
        self.out.write(b"committer Bench <bench@example.org> %d +0000\n" % self.t)
        self.out.write(b"data %d\n%s\n" % (len(msg), msg))
        if parent:
            self.out.write(b"from %s\n" % parent)
        if deleteall:
            self.out.write(b"deleteall\n")
        for path, m in files:
            self.out.write(b"M 100644 :%d %s\n" % (m, path))
        self.out.write(b"\n")
        return self.mark
    def tag(self, name, commit, msg):
        self.t += 60
        self.out.write(b"tag %s\nfrom :%d\ntagger Bench <bench@example.org> %d +0000\ndata %d\n%s\n"
                       % (name, commit, self.t, len(msg), msg))

# The lists.
s = Stream(tmp + "/lists.stream")
root = s.commit(b"refs/heads/main", b"root", [(b"README", s.blob(b"lists\n"))])
for i in range(4000):
    s.commit(b"refs/heads/b%04d" % i, b"&" * 4096 + b" %d" % i, [(b"f.txt", s.blob(b"%d\n" % i))], parent=b":%d" % root)
message = (b"&<" * 49 + b"\n") * ((1 << 20) // 99)
for i in range(250):
    s.tag(b"t%03d" % i, root, message + b"%d\n" % i)
s.out.close()

# The shapes, each on a branch of its own.
s = Stream(tmp + "/shapes.stream")
s.commit(b"refs/heads/main", b"root", [(b"README", s.blob(b"shapes\n"))])
lines = [b"line %d\n" % i for i in range(blame_lines)]
first = s.commit(b"refs/heads/blame", b"<&" * 225000, [(b"alternate.txt", s.blob(b"".join(lines)))])
other = [l if i % 2 == 0 else b"other " + l for i, l in enumerate(lines)]
s.commit(b"refs/heads/blame", b"&<" * 225000, [(b"alternate.txt", s.blob(b"".join(other)))], parent=b":%d" % first)
s.commit(b"refs/heads/escaped", b"a file of <&", [(b"esc.txt", s.blob((b"<&" * 125000 + b"\n") * 20))])
empty = s.blob(b"")
s.commit(b"refs/heads/wide", b"a wide folder", [(b"wide/f%06d" % i, empty) for i in range(100000)])
s.commit(b"refs/heads/thousand", b"a folder of exactly 1,000", [(b"thousand/f%06d" % i, empty) for i in range(1000)])
s.commit(b"refs/heads/long", b"a wide folder of long names",
         [(b"long/%06d" % i + b"n" * 1018, empty) for i in range(50000)])
line = b"the same line of the large file, again and again\n"
big = (line * ((50 << 20) // len(line) + 1))[:50 << 20]
s.commit(b"refs/heads/renamed", b"big 50 MB file", [(b"big.txt", s.blob(big))])
s.commit(b"refs/heads/renamed", b"renamed whole", [(b"moved.txt", s.blob(big))], deleteall=True)
s.commit(b"refs/heads/renamed", b"renamed with a line", [(b"again.txt", s.blob(big + b"one more line\n"))], deleteall=True)
s.out.close()

# The loose one: a parent of 100,000 files, then the empty tree.
s = Stream(tmp + "/loose.stream")
s.commit(b"refs/heads/main", b"full 100,000 files",
         [(b"d%03d/f%05d.txt" % (i % 100, i), s.blob(b"file %d\n" % i)) for i in range(100000)])
s.commit(b"refs/heads/main", b"emptied the tree", deleteall=True)
s.out.close()
PY
for r in lists shapes loose; do
    git init -q --bare -b main "$TMP/$r.git"
    git -C "$TMP/$r.git" fast-import --quiet <"$TMP/$r.stream"
    rm "$TMP/$r.stream"
done
git -C "$TMP/lists.git" repack -adq
git -C "$TMP/shapes.git" repack -adq
# fast-import leaves packs: unpack the loose repository's into loose objects.
mkdir "$TMP/loosepacks"
mv "$TMP/loose.git/objects/pack/"* "$TMP/loosepacks/"
for p in "$TMP/loosepacks/"*.pack; do git -C "$TMP/loose.git" unpack-objects -q <"$p"; done
rm -rf "$TMP/loosepacks"
echo "loose objects: $(find "$TMP/loose.git/objects" -type f | wc -l)"

id() { git -C "$TMP/$1.git" rev-parse "$2^{commit}"; }

row() { printf '  %-44s %4s %12s %8s %8s %9s %8s\n' "$@"; }

# ask PID PORT PATH...: a row for each address, labelled by it.
ask() {
    pid=$1
    port=$2
    shift 2
    for path in "$@"; do
        row "$(printf %s "$path" | sed -E 's/([0-9a-f]{7})[0-9a-f]{33}/\1/' | cut -c1-44)" \
            $(page_cost "$pid" "$port" "$path")
    done
}

L=$(id lists main)
B=$(id shapes blame)
R1=$(id shapes renamed~1)
R2=$(id shapes renamed)
E=$(id loose main)
for target in "$@"; do
    server_bin "$target"
    PORT=$(start_server pages --mirror "$(mirror_arg pages lists "$TMP/lists.git")" \
        --mirror "$(mirror_arg pages shapes "$TMP/shapes.git")" --mirror "$(mirror_arg pages loose "$TMP/loose.git")")
    PID=$(cat "$TMP/pages.pid")
    wait_served "$PORT" "/shapes/commit/$B.txt"
    wait_served "$PORT" "/loose/commit/$E.txt"
    wait_served "$PORT" "/lists/commit/$L.txt"
    echo "server $BIN; loadavg $(loadavg)"
    row address code "answer B" "own ms" "git ms" "peak MiB" seconds
    echo " blame: two 450 KB subjects over $BLAME_LINES alternate lines"
    ask "$PID" "$PORT" /shapes/blame/blame/alternate.txt /shapes/history/blame/alternate.txt "/shapes/log/?from=$B"
    echo " escaped: 20 lines of 250 KB of <&"
    ask "$PID" "$PORT" /shapes/tree/escaped/esc.txt /shapes/blame/escaped/esc.txt /shapes/plain/escaped/esc.txt
    echo " wide: 100,000 entries; 50,000 of 1 KB names"
    ask "$PID" "$PORT" /shapes/tree/thousand/thousand/ /shapes/tree/wide/wide/ /shapes/tree/long/long/ \
        /shapes/miller/wide/wide/ \
        /shapes/plain/wide/wide/ /shapes/plain/long/long/
    echo " lists: 4,000 branches of 4 KB subjects, 250 tags of 1 MB messages"
    ask "$PID" "$PORT" /lists/heads/ /lists/tags/ /lists/tags/t007 /lists/log/ /lists/
    echo " renamed: a 50 MB file, renamed whole, then with a line added"
    ask "$PID" "$PORT" "/shapes/commit/$R1.patch" "/shapes/commit/$R1.diff" "/shapes/commit/$R1?diff=unified" \
        "/shapes/commit/$R2.patch" "/shapes/commit/$R2.diff"
    echo " loose: the empty tree over 100,000 loose files"
    ask "$PID" "$PORT" "/loose/commit/$E.stat" "/loose/commit/$E.diff" "/loose/commit/$E.patch" \
        "/loose/commit/$E?diff=unified"
    echo " the server's log, but for its start (repeats counted):"
    grep -vE "listening on|started pool|commit-graph|^info" "$TMP/pages.log" | cut -c1-200 | sort | uniq -c | sort -rn | head -20
    kill "$PID"
    wait "$PID" 2>/dev/null || true
    rm -rf "$TMP/pages" "$TMP/pages.pid"
done
