#!/bin/sh
# What the cheap pages answer while anonymous clients loop on the costliest
# views: the p50 and p99 of /robots.txt, of a 304 (a blob page asked again
# with its ETag) and of a blob page of another repository, each probed
# PROBES times in a row, while 0, 2, 8 and 32 clients loop on the .patch of
# the empty tree over FILES files whose objects are loose (a push of some
# hundred bytes). The server has NPROC workers (2, the default on a
# two-core machine) and runs on SERVER_CPUS, the clients on LOAD_CPUS
# (bench/server.sh). A probe that fails or passes MAX_PROBE seconds counts
# as failed, and its time as MAX_PROBE. Each line also says what the
# looping clients got: how many of their views were answered 200, and how
# many 503 (past the places for costly work).
#
#   bench/costly_share.sh [build dir or server binary]...
#   bench/costly_share.sh /tmp/before/morvane.kevra build   # the build before, then this one
#   FILES=20000 CLIENTS="0 2 8" PROBES=20 bench/costly_share.sh ...   (a small scale)
#
# Measured at a small scale on a shared machine (8 cores, load 17-29 from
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
. "$(dirname "$0")/server.sh"

FILES=${FILES:-100000}
CLIENTS=${CLIENTS:-0 2 8 32}
PROBES=${PROBES:-50}
NPROC=${NPROC:-2}
MAX_PROBE=${MAX_PROBE:-30}
# The server on two cores of its own (SHARE_CPUS), as on a two-core
# machine; the clients on the rest.
if [ -n "$ON_SERVER" ] && [ "$NCPU" -ge 4 ]; then
    SERVER_CPUS=${SHARE_CPUS:-$((NCPU - 2))-$((NCPU - 1))}
    LOAD_CPUS=${SHARE_LOAD_CPUS:-0-$((NCPU - 3))}
    ON_SERVER="taskset -c $SERVER_CPUS"
    ON_LOAD="taskset -c $LOAD_CPUS"
fi

# loose: one folder of FILES entries of the empty blob, then the empty tree;
# written by git's own commands, so every object is loose.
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

# small: another repository, with an ordinary file.
S="$TMP/small.git"
git init -q -b main --bare "$S"
BLOB=$(python3 -c "
for i in range(200): print('line %d of an ordinary file' % i)" | git -C "$S" hash-object -w --stdin)
TREE=$(printf '100644 blob %s\tfile.txt\n' "$BLOB" | git -C "$S" mktree)
git -C "$S" update-ref refs/heads/main "$(echo small | git -C "$S" commit-tree "$TREE")"

COSTLY="/loose/commit/$EMPTIED.patch"

# probe PORT PATH [HEADER]: PROBES answers in a row; prints p50 and p99 in
# ms and the count that failed (a code other than 200 or 304, or no answer
# within MAX_PROBE, counted at MAX_PROBE).
probe() {
    _out="$TMP/probe.txt"
    : >"$_out"
    _n=0
    while [ $_n -lt "$PROBES" ]; do
        if [ -n "${3:-}" ]; then
            _r=$($ON_LOAD curl -s -o /dev/null --max-time "$MAX_PROBE" -H "$3" -w '%{http_code} %{time_total}' \
                "http://127.0.0.1:$1$2" || true)
        else
            _r=$($ON_LOAD curl -s -o /dev/null --max-time "$MAX_PROBE" -w '%{http_code} %{time_total}' \
                "http://127.0.0.1:$1$2" || true)
        fi
        echo "$_r" >>"$_out"
        _n=$((_n + 1))
    done
    _failed=$(awk '$1 != "200" && $1 != "304" { n++ } END { print n + 0 }' "$_out")
    awk -v max="$MAX_PROBE" '{ t = $2 * 1000; if ($1 != "200" && $1 != "304") t = max * 1000; print t }' "$_out" |
        sort -n >"$_out.sorted"
    _count=$(wc -l <"$_out.sorted")
    _p50=$(sed -n "$(((_count - 1) * 50 / 100 + 1))p" "$_out.sorted")
    _p99=$(sed -n "$(((_count - 1) * 99 / 100 + 1))p" "$_out.sorted")
    printf '%9.1f %9.1f %4d' "$_p50" "$_p99" "$_failed"
}

# loop_costly PORT FILE: views the costly page until killed, one answer
# code a line into FILE.
loop_costly() {
    while :; do
        $ON_LOAD curl -s -o /dev/null --max-time 300 -w '%{http_code}\n' "http://127.0.0.1:$1$COSTLY" >>"$2" || echo 000 >>"$2"
    done
}

for target in "$@"; do
    server_bin "$target"
    PORT=$(start_server share --nproc "$NPROC" --mirror "$(mirror_arg share loose "$L")" \
        --mirror "$(mirror_arg share small "$S")")
    wait_served "$PORT" "/small/tree/main/file.txt"
    wait_served "$PORT" "/loose/commit/$EMPTIED.txt"
    ETAG=$(curl -s -D - -o /dev/null "http://127.0.0.1:$PORT/small/tree/main/file.txt" | tr -d '\r' |
        awk 'tolower($1) == "etag:" { print $2 }')
    [ -n "$ETAG" ] || { echo "the blob page has no etag" >&2; exit 1; }
    echo "server $BIN; $NPROC workers on ${SERVER_CPUS:-any} cores; $FILES loose files; loadavg $(loadavg)"
    printf '  %7s | %9s %9s %4s | %9s %9s %4s | %9s %9s %4s | %11s\n' clients "robots" p99 fail "304" p99 fail \
        blob p99 fail "costly 200/503"
    for n in $CLIENTS; do
        codes="$TMP/codes.$n"
        : >"$codes"
        loops=""
        i=0
        while [ $i -lt "$n" ]; do
            loop_costly "$PORT" "$codes" &
            loops="$loops $!"
            i=$((i + 1))
        done
        # The loops under way before the first probe: each has asked once.
        [ "$n" = 0 ] || sleep 2
        robots=$(probe "$PORT" /robots.txt)
        notmod=$(probe "$PORT" /small/tree/main/file.txt "If-None-Match: $ETAG")
        blob=$(probe "$PORT" /small/tree/main/file.txt)
        for p in $loops; do
            pkill -P "$p" 2>/dev/null || true
            kill "$p" 2>/dev/null || true
            wait "$p" 2>/dev/null || true
        done
        ok=$(grep -c '^200$' "$codes" || true)
        busy=$(grep -c '^503$' "$codes" || true)
        printf '  %7s | %s | %s | %s | %11s\n' "$n" "$robots" "$notmod" "$blob" "$ok/$busy"
        # What the loops started ends before the next line's.
        wait_served "$PORT" /robots.txt
    done
    kill "$(cat "$TMP/share.pid")" 2>/dev/null || true
    wait "$(cat "$TMP/share.pid")" 2>/dev/null || true
    rm -f "$TMP/share.pid"
done
