#!/bin/sh
# The commit page and its plain forms over the commits a small push can
# bring that make a page or a git run large: for each address, the
# answer's status and size, the server's own CPU time and that of the git
# runs it waited for, and its resident memory before the request with its
# peak during it (the peak set back to the present through
# /proc/PID/clear_refs first). The commits:
#
#   paths     20,000 empty files under paths of about 1 KB (a push of some
#             tens of kilobytes);
#   emptied   the empty tree over a parent of 100,000 files (a push of one
#             commit: some hundred bytes);
#   nearbound 40 new files each just under the bound on the files shown
#             (49,990 lines, 5,198,961 bytes), alike but for their first line;
#   renamed   a 50 MiB file renamed, one line added to it (git's rename
#             detection reads both sides whole for the patch);
#   loose     the empty tree over a folder of 100,000 empty files, its
#             objects loose as a push of fewer than 100 objects leaves them
#             (the folder's push: three objects, some hundred kilobytes;
#             the emptying one: some hundred bytes); served from a second
#             mirror whose pack is unpacked once it is in;
#   longmessage, longnames, longsubject
#             a push under 1 MB each whose commit's own texts are most of
#             it: a message of 900 KB of "&" under a short first line, an
#             author of 450 KB of '"' with an address of 450 KB of "&", a
#             first line of 900 KB of "&" (each escaped to 5 or 6 bytes a
#             byte); then the log, the history of the file they change and
#             the branches, which list all three (or the last).
#
#   bench/commit_shapes.sh [build dir or server binary]...
#   SHAPES="renamed loose" bench/commit_shapes.sh ...   (some of the shapes)
#
# Given several servers, each is measured in turn on the same repository,
# so an earlier build stands beside this one:
#   bench/commit_shapes.sh /tmp/earlier/morvane.kevra build
# Each page is asked twice: the first visit runs its git, the second takes
# git's output from the server's cache. So is each plain form ("again"):
# the second visit sends what the first kept in the data directory, if the
# first ended whole. CPU times come from /proc/PID/stat
# in clock ticks (10 ms).
#
# Measured on a shared machine (load 27), the build before the commit page
# counted its headings against its bound, then this one; first visits,
# unified layout (page bytes, server ms + git ms, peak MiB):
#   paths      38.0 MB, 1720 + 540, 122   ->  1.78 MB, 160 + 350, 19
#   emptied    48.2 MB, 2050 + 630, 194   ->  0.61 MB, 200 + 180, 19
#   nearbound  22 KB,    770 + 800,  66   ->  23 KB,   130 + 330,  8
#   renamed .patch: 852 B, 10 + 4840 ms of git  ->  107 MB, 310 + 3040
#     (no rename detection: the file deleted and created whole, streamed)
# A repeat visit costs 10-30 ms and no git in this build (the texts are
# kept); in the one before, a text of more than 16 MiB was not kept, so
# every visit of the first three cost as much as the first.
#
# A plain form's repeat visit, once its first run ended whole, sends what
# the first kept (load 27-34; server ms + git ms):
#   emptied .stat   50 + 1090  ->  20 + 0   (2.3 MB)
#   emptied .diff  280 + 1220  -> 190 + 0   (22 MB)
#   emptied .patch 790 + 1610  -> 120 + 0   (28 MB)
# The loose shape's forms are cut at git's bound of 10 s: nothing is kept
# of a cut run, so each visit costs git its 10 s again.
#
# The commits whose own texts are most of their push, the build before the
# page bounded them, then this one (load 32; first visits, unified layout;
# page bytes, server ms + git ms, peak MiB):
#   longmessage  4.47 MB, 50 + 0, 0   ->  332 KB, 10 + 50, 0
#   longnames    7.21 MB, 110 + 0, 1  ->  23.7 KB, 20 + 60, 1
#   longsubject  4.51 MB, 90 + 0, 1   ->  27.8 KB, 30 + 60, 1
#   the log 11.7 MB, a file's history 11.7 MB, the branches 4.5 MB
#     ->  45 KB, 45 KB, 24 KB
# (before, the message's cost left the files no room: git was not run.)
# Their .json (0.9-1.35 MB) and .patch stay whole, under 100 ms of the
# server's own, with no growth of its peak.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/server.sh"
[ $# -gt 0 ] || set -- build
SHAPES=${SHAPES:-paths emptied nearbound renamed longmessage longnames longsubject loose}

W="$TMP/work"
git init -q -b main "$W"
# One fast-import stream makes every commit: the shapes are too large for
# a work tree.
python3 - "$TMP/stream" <<'PY'
import sys
out = open(sys.argv[1], "wb")
mark = [0]
def blob(data):
    mark[0] += 1
    out.write(b"blob\nmark :%d\ndata %d\n" % (mark[0], len(data)) + data + b"\n")
    return mark[0]
t = [1700000000]
def commit(msg, files, parent_from=None, deleteall=False, renames=(), author=None, tag=None):
    t[0] += 60
    out.write(b"commit refs/heads/main\n")
    if author:
        out.write(b"author %s %d +0000\n" % (author, t[0]))
    out.write(b"committer Bench <bench@example.org> %d +0000\n" % t[0])
    out.write(b"data %d\n%s\n" % (len(msg), msg))
    if parent_from:
        out.write(b"from %s\n" % parent_from)
    if deleteall:
        out.write(b"deleteall\n")
    for src, dst in renames:
        out.write(b"R %s %s\n" % (src, dst))
    for path, m in files:
        out.write(b"M 100644 :%d %s\n" % (m, path))
    out.write(b"\n")
    out.write(b"reset refs/tags/%s\nfrom refs/heads/main\n\n" % (tag or msg.split(b" ")[0]))

empty = blob(b"")
commit(b"root", [(b"README", blob(b"a small file\n"))])
# paths: 20,000 empty files under paths of about 1 KB.
folder = b"/".join(c * 250 for c in (b"p", b"q", b"r"))
commit(b"paths of 20,000 empty files", [(folder + b"/%05d" % i + b"s" * 245, empty) for i in range(20000)])
# emptied: 100,000 small files, then a commit of the empty tree.
commit(b"full 100,000 files", [(b"d%03d/f%05d.txt" % (i % 100, i), blob(b"file %d\n" % i)) for i in range(100000)],
       deleteall=True)
commit(b"emptied the tree", [], deleteall=True)
# nearbound: 40 files of 49,990 lines of 103 bytes.
body = b"".join(b"line %05d " % k + b"n" * 92 + b"\n" for k in range(1, 49990))
commit(b"nearbound 40 files", [(b"near/f%02d.txt" % f, blob(b"file %02d first line" % f + b"." * 86 + b"\n" + body))
                              for f in range(40)], deleteall=True)
# renamed: a 50 MiB file, then renamed with one line added.
line = b"the same line of the large file, again and again\n"
big = (line * ((50 << 20) // len(line) + 1))[:50 << 20]
commit(b"big 50 MiB file", [(b"big.txt", blob(big))], deleteall=True)
commit(b"renamed the large file", [(b"moved.txt", blob(big + b"one more line\n"))], deleteall=True)
# A plain form's repeat visit, once its first run ended whole, sends what
# the first kept (load 27-34; server ms + git ms):
#   emptied .stat   50 + 1090  ->  20 + 0   (2.3 MB)
#   emptied .diff  280 + 1220  -> 190 + 0   (22 MB)
#   emptied .patch 790 + 1610  -> 120 + 0   (28 MB)
# The loose shape's forms are cut at git's bound of 10 s: nothing is kept
# of a cut run, so each visit costs git its 10 s again.
#
# The commits whose own texts are most of their push, each changing odd.txt.
commit(b"longmessage\n\n" + (b"&" * 99 + b"\n") * 9000, [(b"odd.txt", blob(b"longmessage\n"))], tag=b"longmessage")
commit(b"longnames", [(b"odd.txt", blob(b"longnames\n"))], author=b'"' * 450000 + b" <" + b"&" * 450000 + b">")
commit(b"&" * 900000, [(b"odd.txt", blob(b"longsubject\n"))], tag=b"longsubject")
out.close()
PY
git -C "$W" fast-import --quiet <"$TMP/stream"
git -C "$W" repack -adq
rm "$TMP/stream"

# loose: one folder of 100,000 entries of the empty blob, then the empty
# tree. Written loose by git's own commands; the mirror of it is made loose
# again below, as a push of three objects leaves them.
L="$TMP/loose"
git init -q -b main --bare "$L"
EMPTY=$(git -C "$L" hash-object -w --stdin </dev/null)
FOLDER=$(python3 -c "
import sys
for i in range(100000): sys.stdout.write('100644 blob $EMPTY\tf%06d\n' % i)" | git -C "$L" mktree)
FULL=$(printf '040000 tree %s\tfolder\n' "$FOLDER" | git -C "$L" mktree)
FULL=$(echo "full 100,000 empty files" | git -C "$L" commit-tree "$FULL")
LOOSE=$(echo "emptied the folder" | git -C "$L" commit-tree -p "$FULL" 4b825dc642cb6eb9a060e54bf8d69288fbee4904)
git -C "$L" update-ref refs/heads/main "$LOOSE"

id() { git -C "$W" rev-parse "$1^{commit}"; }
# The size of the pack a push of the commit alone sends over its parent.
push_bytes() {
    printf '%s\n^%s\n' "$(id "$1")" "$(id "$1")^" | git -C "$W" pack-objects --revs --stdout -q | wc -c
}

# measure PID PORT LABEL PATH: one request and its line of figures.
measure() {
    _label=$3
    set -- $(page_cost "$1" "$2" "$4")
    printf '  %-26s %4s %12s %9s %9s %9s %8s\n' "$_label" "$@"
}

for target in "$@"; do
    server_bin "$target"
    PORT=$(start_server shapes --mirror "shapes,file://$W" --mirror "loose,file://$L")
    PID=$(cat "$TMP/shapes.pid")
    wait_served "$PORT" "/shapes/commit/$(id root).txt"
    wait_served "$PORT" "/loose/commit/$LOOSE.txt"
    # The mirror's clone came as a pack: its objects are made loose again.
    M=""
    for o in $(find "$TMP/shapes/mirrors" -type d -name objects); do
        git --git-dir="${o%/objects}" cat-file -e "$LOOSE" 2>/dev/null && M=${o%/objects} && break
    done
    for p in "$M"/objects/pack/*.pack; do
        mv "$p" "$TMP/loose.pack"
        rm -f "${p%.pack}.idx" "${p%.pack}.rev"
        git --git-dir="$M" unpack-objects -q <"$TMP/loose.pack"
    done
    echo "server $BIN; loadavg $(loadavg)"
    printf '  %-26s %4s %12s %9s %9s %9s %8s\n' address code "answer B" "own ms" "git ms" "peak MiB" seconds
    for shape in $SHAPES; do
        [ "$shape" != loose ] || continue
        c=$(id "$shape")
        echo " $shape: $(git -C "$W" diff-tree -r --no-commit-id "$c^" "$c" | wc -l) files changed; a push of $(push_bytes "$shape") bytes"
        forms=".stat .diff .patch"
        case $shape in long*) forms=".json .patch" ;; esac
        for form in "?diff=unified" "?diff=unified" "?diff=split"; do
            measure "$PID" "$PORT" "$form" "/shapes/commit/$c$form"
        done
        for form in $forms; do
            measure "$PID" "$PORT" "$form" "/shapes/commit/$c$form"
            measure "$PID" "$PORT" "$form again" "/shapes/commit/$c$form"
        done
    done
    case " $SHAPES " in *" loose "*) ;; *) M="" ;; esac
    [ -z "$M" ] || echo " loose: the empty tree over 100,000 empty files, objects loose ($(find "$M/objects" -type f -path '*/objects/??/*' | wc -l) loose objects)"
    for form in ${M:+"?diff=unified" "?diff=split"}; do
        measure "$PID" "$PORT" "$form" "/loose/commit/$LOOSE$form"
    done
    for form in ${M:+.stat .diff .patch}; do
        measure "$PID" "$PORT" "$form" "/loose/commit/$LOOSE$form"
        measure "$PID" "$PORT" "$form again" "/loose/commit/$LOOSE$form"
    done
    echo " the lists"
    for list in /shapes/log/ /shapes/history/main/odd.txt /shapes/heads/; do
        measure "$PID" "$PORT" "$list" "$list"
    done
    kill "$PID"
    wait "$PID" 2>/dev/null || true
    rm -rf "$TMP/shapes" "$TMP/shapes.pid"
done
