#!/bin/sh
# What the cheap pages answer while anonymous clients loop on the costliest
# work: the p50 and p99 of /robots.txt, of a 304 (a blob page asked again
# with its ETag) and of a blob page of another repository, while 2, 8 and
# 32 clients (CLIENTS) loop on one case at a time (CASES):
#   patch   the .patch of the empty tree over FILES files whose objects are
#           loose (a push of some hundred bytes);
#   bases   a history of BASE_COMMITS small commits, each with its small
#           tree and README, every object a delta on one BASE_MIB MiB base
#           of its kind (BASES of each kind; a push of some hundred KB, made
#           by bench/large_bases.py): the README's history, the home page,
#           the README's page, a search, the log and the tags, in turn;
#   clone   fresh clones of git's history (GIT_SOURCE, copied once by
#           `git clone --bare --no-local`, or GIT_COPY kept between runs);
#           a clone is what git asks over HTTP, its pack read to the end
#           and thrown away (bench/costly_load.py);
#   search  code searches of git's tree, a literal and a pattern that
#           match nothing, none asked twice;
#   slow    readers of a .tar.gz of ARCHIVE_MB MB that take 2 KB every
#           0.25 s through a 4 KB receive buffer;
#   heavy   pages whose cost is in long loops rather than in object reads,
#           in turn: a home page whose README is costly to render (60,000
#           short paragraphs), the branches page of 50,000 branches and the
#           tags page of 20,000 tags (all at one commit), and a column of
#           the column browser over a folder of 100,000 entries.
# Each count of clients comes from one address (FROM=one: 127.0.0.2) and
# from as many (FROM=many: 127.0.0.2, .3, ...); the probes from 127.0.0.1.
# One line with no clients comes first. The server has NPROC workers (2,
# the default on a two-core machine) and runs on SERVER_CPUS, the clients
# and probes on LOAD_CPUS (bench/server.sh).
#
# Each line lasts LINE_SECONDS, whatever the server does: the loops run
# for WARM seconds and then LINE_SECONDS, and the probes, begun after the
# WARM seconds, ask the three pages in turn PROBES times each, the rounds
# spread over the LINE_SECONDS. A probe that fails or passes MAX_PROBE
# seconds counts as failed, and its time as MAX_PROBE; "fail" is
# failed/probed. The loops column says what the looping clients got, and
# in how many seconds: answers 200, 503 (past the places for costly work)
# and other (another code, no answer in 300 s, a clone cut short, a view
# cut at git's CPU bound), and for slow readers the KB they read; a
# request still under way as the loops stop is not counted (a costly view
# that takes longer than the line counts nothing). Then the line waits (at
# most QUIET seconds, its "quiet" column) until the server and its
# children spend under 20 ms of CPU a second, so that what one line left
# running does not weigh on the next. The first line also waits for the
# server's start-up work.
#
# (The lines once ended with the probes: probes that answered quickly ended
# a line after little more than its WARM seconds, and the loops' counts,
# read as a whole line's, were those of two seconds.)
#
# After the lines, an ordinary day runs on the same builds, the first as
# the one the others are set beside (bench/ordinary_day.sh: clones,
# fetches and pushes at once, polite visitors of git's history, at the
# default workers and at 2, with git's history copied once for both);
# DAY=no leaves it out.
#
#   bench/costly_share.sh [build dir or server binary]...
#   bench/costly_share.sh /tmp/before/build build   # the build before, then this one
#   FILES=3000 BASE_MIB=4 BASE_COMMITS=40 ARCHIVE_MB=4 CLIENTS="0 2" PROBES=5 \
#     LINE_SECONDS=20 QUIET=60 bench/costly_share.sh build   (a small scale)
#
# At full scale, beside the build before, the run takes about two hours
# (three at most): the copy of git's history some minutes, then 31 lines a
# build, each of WARM and LINE_SECONDS, at most 3 MAX_PROBE more, and the
# QUIET it waits; the ordinary day after them an hour more for three builds.
#
# The patch case alone, measured earlier (probes by curl, no line bound):
# at a small scale on a shared machine (8 cores, load 17-29 from
# other builds; the server and its git on cores 6-7 with 2 workers, the
# clients on 0-5): FILES=3000 CLIENTS="0 2 8" PROBES=5 MAX_PROBE=10; p50 and
# p99 in ms, failed probes (no answer in 10 s), the loops' 200/503:
#   the build before (cd93777)
#     0 |    8.6     9.2 0 |    5.5     6.1 0 |   10.4    10.5 0 |   0/0
#     2 |   20.2  2583.7 0 | 1630.9  1667.4 0 |  566.4  1075.9 0 |  12/0
#     8 |  10000   10000 5 |  10000   10000 5 |  10000   10000 5 |  49/0
#   this build (one costly place of two workers)
#     0 |    3.1     3.8 0 |    5.1     6.6 0 |    3.9     4.8 0 |   0/0
#     2 |    8.1    16.8 0 |    8.7    10.1 0 |   11.4    22.5 0 |  2/20
#     8 | 1363.6  1695.9 0 | 1291.5  1400.9 0 |  176.2   298.1 0 | 2/139
# The loops here ask again at once after a 503, not after its retry-after,
# and git runs on the server's two cores: the cheap probes at 8 clients wait
# behind a stream of refusals and one git run, not behind eight.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/server.sh"

FILES=${FILES:-100000}
BASE_MIB=${BASE_MIB:-63}
BASE_COMMITS=${BASE_COMMITS:-400}
BASES=${BASES:-1}
ARCHIVE_MB=${ARCHIVE_MB:-70}
CASES=${CASES:-patch bases clone search slow heavy}
CLIENTS=${CLIENTS:-0 2 8 32}
FROM=${FROM:-one many}
PROBES=${PROBES:-50}
NPROC=${NPROC:-2}
MAX_PROBE=${MAX_PROBE:-10}
LINE_SECONDS=${LINE_SECONDS:-40}
WARM=${WARM:-2}
QUIET=${QUIET:-180}
DAY=${DAY:-yes}
# The server on two cores of its own (SHARE_CPUS), as on a two-core
# machine; the clients on the rest.
if [ -n "$ON_SERVER" ] && [ "$NCPU" -ge 4 ]; then
    SERVER_CPUS=${SHARE_CPUS:-$((NCPU - 2))-$((NCPU - 1))}
    LOAD_CPUS=${SHARE_LOAD_CPUS:-0-$((NCPU - 3))}
    ON_SERVER="taskset -c $SERVER_CPUS"
    ON_LOAD="taskset -c $LOAD_CPUS"
fi
LOAD="$ON_LOAD python3 -I $HERE/costly_load.py"

case_on() { case " $CASES " in *" $1 "*) return 0 ;; esac; return 1; }

# small: another repository, with an ordinary file: the probes' blob page.
S="$TMP/small.git"
git init -q -b main --bare "$S"
BLOB=$(python3 -c "
for i in range(200): print('line %d of an ordinary file' % i)" | git -C "$S" hash-object -w --stdin)
TREE=$(printf '100644 blob %s\tfile.txt\n' "$BLOB" | git -C "$S" mktree)
git -C "$S" update-ref refs/heads/main "$(echo small | git -C "$S" commit-tree "$TREE")"
graph "$S"

# loose: one folder of FILES entries of the empty blob, then the empty tree;
# written by git's own commands, so every object is loose.
if case_on patch; then
    L="$TMP/loose.git"
    git init -q -b main --bare "$L"
    EMPTY=$(git -C "$L" hash-object -w --stdin </dev/null)
    FOLDER=$(python3 -c "
import sys
for i in range($FILES): sys.stdout.write('100644 blob $EMPTY\tf%06d\n' % i)" | git -C "$L" mktree)
    FULL=$(printf '040000 tree %s\tfolder\n' "$FOLDER" | git -C "$L" mktree)
    FULL=$(echo "full" | git -C "$L" commit-tree "$FULL")
    EMPTIED=$(echo "emptied the folder" | git -C "$L" commit-tree -p "$FULL" "$(git -C "$L" mktree </dev/null)")
    git -C "$L" update-ref refs/heads/main "$EMPTIED"
    graph "$L"
    echo "patch: the .patch of the empty tree over $FILES loose files"
fi

# bases: small objects each a delta on a large base of its kind, one tag
# every ten commits.
if case_on bases; then
    B="$TMP/bases.git"
    echo "bases: $(python3 -I "$HERE/large_bases.py" "$B" "$BASE_COMMITS" "$BASE_MIB" "$BASES" 10)"
    graph "$B"
fi

# git's history, for clones and searches.
if case_on clone || case_on search; then
    git_history
    echo "clone, search: $GIT_HISTORY"
fi

# archive: one commit of ARCHIVE_MB files of 1 MiB that do not compress,
# written by one fast-import.
if case_on slow; then
    A="$TMP/archive.git"
    git init -q -b main --bare "$A"
    python3 -I -c "
import os, sys
out = sys.stdout.buffer
out.write(b'commit refs/heads/main\ncommitter B <b@example.org> 1704067200 +0000\ndata 8\narchive\n')
for i in range($ARCHIVE_MB):
    out.write(b'M 100644 inline part%03d.bin\ndata %d\n' % (i, 1 << 20) + os.urandom(1 << 20) + b'\n')" |
        git -C "$A" fast-import --quiet
    ARCHIVED=$(git -C "$A" rev-parse main)
    graph "$A"
    echo "slow: the .tar.gz of $ARCHIVE_MB files of 1 MiB, read 2 KB every 0.25 s"
fi

# heavy: one fast-import of the README and the folder, then its branches
# and tags, all at its one commit, in a packed-refs file written whole.
if case_on heavy; then
    H="$TMP/heavy.git"
    git init -q -b main --bare "$H"
    python3 -I -c "
import sys
out = sys.stdout.buffer
tick = b'\\x60'
readme = b''.join(b'Line %d has *some* _emphasis_, %scode%s and [a link](https://example.org/%d).\n\n' % (i, tick, tick, i)
                  for i in range(60000)) + b'The last paragraph.\n'
out.write(b'blob\nmark :1\ndata 0\n\n')
out.write(b'commit refs/heads/main\ncommitter B <b@example.org> 1704067200 +0000\ndata 6\nheavy\n')
out.write(b'M 100644 inline README.md\ndata %d\n' % len(readme) + readme + b'\n')
for i in range(100000):
    out.write(b'M 100644 :1 big/f%06d\n' % i)
out.write(b'\n')" | git -C "$H" fast-import --quiet
    HEAVY=$(git -C "$H" rev-parse main)
    HEAVY_FOLDER=$(git -C "$H" rev-parse main:big)
    python3 -I -c "
import sys
c = '$HEAVY'
sys.stdout.write('# pack-refs with: peeled fully-peeled sorted \n')
for i in range(50000):
    sys.stdout.write('%s refs/heads/b%06d\n' % (c, i))
sys.stdout.write('%s refs/heads/main\n' % c)
for i in range(20000):
    sys.stdout.write('%s refs/tags/t%06d\n' % (c, i))" >"$H/packed-refs"
    rm -f "$H/refs/heads/main"
    graph "$H"
    echo "heavy: a README of 60,000 paragraphs, 50,000 branches, 20,000 tags, a folder of 100,000 entries"
fi

# The loops of each case: their kind and what they ask.
case_loop() {
    case $1 in
        patch) echo "get /loose/commit/$EMPTIED.patch" ;;
        bases) echo "get /bases/history/main/README /bases/ /bases/tree/main/README" \
            "/bases/search/-/?q=version_{n} /bases/log/ /bases/tags/" ;;
        clone) echo "clone /git.git" ;;
        search) echo "get /git/search/-/?q=nothing_here_{n} /git/search/-/?q=%28alloc%7Cfree%29_%5Cw%2A_{n}" ;;
        slow) echo "slow /archive/commit/$ARCHIVED.tar.gz" ;;
        heavy) echo "get /heavy/ /heavy/heads/ /heavy/tags/" \
            "/heavy/miller/main/$HEAVY_FOLDER?name=big&prefix=%2Fbig|hx-request:true" ;;
    esac
}

# line CASE FROM N: N clients of CASE from FROM while the probes run; one
# line of the table.
line() {
    out="$TMP/loops.txt"
    rm -f "$out"
    if [ "$3" = 0 ]; then
        loops="-"
    else
        kind=$(case_loop "$1" | cut -d' ' -f1)
        urls=$(case_loop "$1" | cut -d' ' -f2-)
        # The loops stop themselves at the line's end. Their URLs are split
        # on spaces, never globbed.
        set -f
        $LOAD load "$PORT" "$kind" "$3" "$2" $((WARM + LINE_SECONDS)) "$out" $urls &
        lp=$!
        set +f
        sleep "$WARM"
    fi
    probes=$($LOAD probe "$PORT" "$PROBES" "$MAX_PROBE" "$LINE_SECONDS" "$ETAG" /small/tree/main/file.txt)
    if [ "$3" != 0 ]; then
        wait "$lp" 2>/dev/null || true
        loops=$(awk '{ printf "%d/%d/%d in %ds", $1, $2, $3, $4; if (NF > 4) printf " %dKB", $5 }' "$out" 2>/dev/null ||
            echo "?")
    fi
    waited=$(python3 -I "$HERE/costly_load.py" quiet "$SERVER_PID" "$QUIET")
    printf '  %-6s %4s %4s | %s | %24s | %5s\n' "$1" "$2" "$3" "$probes" "$loops" "$waited"
    # What the loops started ends before the next line's.
    wait_served "$PORT" /robots.txt
}

t=0
for target in "$@"; do
    t=$((t + 1))
    server_bin "$target"
    MIRRORS="--mirror $(mirror_arg share$t small "$S")"
    ! case_on patch || MIRRORS="$MIRRORS --mirror $(mirror_arg share$t loose "$L")"
    ! case_on bases || MIRRORS="$MIRRORS --mirror $(mirror_arg share$t bases "$B")"
    ! case_on slow || MIRRORS="$MIRRORS --mirror $(mirror_arg share$t archive "$A")"
    ! case_on heavy || MIRRORS="$MIRRORS --mirror $(mirror_arg share$t heavy "$H")"
    { ! case_on clone && ! case_on search; } || MIRRORS="$MIRRORS --mirror $(mirror_arg share$t git "$GIT_COPY")"
    PORT=$(start_server share$t --nproc "$NPROC" $MIRRORS)
    SERVER_PID=$(cat "$TMP/share$t.pid")
    wait_served "$PORT" "/small/tree/main/file.txt"
    ! case_on patch || wait_served "$PORT" "/loose/commit/$EMPTIED.txt"
    ! case_on bases || wait_served "$PORT" "/bases/commit/$(git -C "$B" rev-parse main).txt"
    ! case_on slow || wait_served "$PORT" "/archive/commit/$ARCHIVED.txt"
    ! case_on heavy || wait_served "$PORT" "/heavy/commit/$HEAVY.txt"
    { ! case_on clone && ! case_on search; } ||
        wait_served "$PORT" "/git/commit/$(git -C "$GIT_COPY" rev-parse HEAD).txt"
    ETAG=$(curl -s -D - -o /dev/null "http://127.0.0.1:$PORT/small/tree/main/file.txt" | tr -d '\r' |
        awk 'tolower($1) == "etag:" { print $2 }')
    [ -n "$ETAG" ] || { echo "the blob page has no etag" >&2; exit 1; }
    settled=$(python3 -I "$HERE/costly_load.py" quiet "$SERVER_PID" "$QUIET")
    echo "server $BIN; $NPROC workers on cores ${SERVER_CPUS:-any}, load on ${LOAD_CPUS:-any};" \
        "start-up settled in $settled s; loadavg $(loadavg)"
    echo "  p50 and p99 in ms, failed/probed; loops: 200/503/other answers in the seconds the loops ran;" \
        "quiet: seconds until the server settled"
    printf '  %-6s %4s %4s | %8s %8s %7s | %8s %8s %7s | %8s %8s %7s | %24s | %5s\n' case from n "robots" p99 fail \
        "304" p99 fail blob p99 fail loops quiet
    case " $CLIENTS " in *" 0 "*) line - - 0 ;; esac
    for c in $CASES; do
        for from in $FROM; do
            for n in $CLIENTS; do
                [ "$n" = 0 ] || line "$c" "$from" "$n"
            done
        done
    done
    echo "  loadavg at the end $(loadavg)"
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    rm -f "$TMP/share$t.pid"
done
[ "$DAY" = no ] || GIT_COPY=$GIT_COPY "$HERE/ordinary_day.sh" "$@"
