#!/bin/sh
# The tree root of a big repository, this server next to cgit (Debian's,
# run as CGI under lighttpd with its cache off, as a user would set it up):
#
#   bench/tree_vs_cgit.sh [build dir] [repository] [seconds] [rounds]
#
# The repository is made with bench/make_big_repo.sh (about 58000 commits,
# 560 root entries, 4000 packed refs) unless one is given by path. Both
# servers read it in place, with the commit-graph GRAPH asks for written
# into it before either starts (GRAPH=filters, the default, with
# changed-path filters; plain; none; keep: see bench/server.sh), so give a
# copy of a repository that must not change. Then:
#   1. eight visitors ask for the tree root at once, then eight again: for
#      each visit, how many rows still lack their last commit and whether
#      the answer carries an ETag (a complete page does);
#   2. wrk at 1 and 8 connections on the tree root of both servers, the two
#      taking turns for [rounds] rounds of [seconds] each, the order turned
#      round each round, so that the load of a shared machine falls on both
#      alike; the median of each with its spread and the ratio of ours to
#      cgit's. The servers run on SERVER_CPUS, wrk on LOAD_CPUS.
# Set PERF=1 to record a perf profile of the server during one 8-connection
# run into $PERF_OUT (default /tmp/tree_root.perf.txt); PERF_FIRST=1 profiles
# first visits instead (every request a new commit's search, which is what
# each request cost before the search was kept).
#
# Needs wrk, lighttpd and cgit (apt-get install wrk lighttpd cgit). Both
# servers listen on 127.0.0.1 with free ports and stop at the end.
set -eu
BUILD=${1:-build}
REPO=${2:-}
SECONDS_EACH=${3:-5}
ROUNDS=${4:-5}
BIN="$BUILD/morvane.kevra"
[ -x "$BIN" ] || { echo "no server at $BIN; build first" >&2; exit 1; }
for tool in wrk lighttpd curl; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
CGIT=/usr/lib/cgit/cgit.cgi
[ -x "$CGIT" ] || { echo "cgit is not installed ($CGIT)" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")" && pwd)

. "$HERE/server.sh"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_TERMINAL_PROMPT=0
if [ -z "$REPO" ]; then
    REPO="$TMP/big.git"
    echo "making the repository (a few minutes)..."
    "$HERE/make_big_repo.sh" "$REPO" 50000 3000 450 110 25 25 10 >/dev/null
fi
shared_repo "$REPO"
echo "  $(git -C "$REPO" ls-tree HEAD | wc -l) root entries, $(git -C "$REPO" ls-tree -r HEAD | wc -l) files;" \
    "servers on ${SERVER_CPUS:-any} cores, wrk on ${LOAD_CPUS:-any}"

# cgit as CGI under lighttpd, cache off.
CGIT_PORT=$(start_cgit "$REPO" big)
CGIT_URL="http://127.0.0.1:$CGIT_PORT/cgit.cgi/big/tree/"

PORT=$(serve_shared big)
OUR_URL="http://127.0.0.1:$PORT/big/tree/-/"
SERVER_PID=$(cat "$TMP/big.pid")

# visit NAME: one request for the tree root; prints its status, its time,
# the rows without their last commit and whether it has an ETag.
visit() {
    $ON_LOAD curl -s -D "$TMP/$1.head" -o "$TMP/$1.body" -w '%{http_code} %{time_total}' "$OUR_URL" >"$TMP/$1.out"
    rows=$(grep -o '<tr' "$TMP/$1.body" | wc -l)
    blank=$(grep -o 'class="skeleton"' "$TMP/$1.body" | wc -l)
    etag=$(tr -d '\r' <"$TMP/$1.head" | awk -F': ' 'tolower($1) == "etag" {print "etag"}')
    echo "$(cat "$TMP/$1.out")s rows=$rows without-commit=$blank ${etag:-no-etag}"
}

visits() {
    round=$1
    n=1
    vpids=""
    while [ $n -le 8 ]; do
        visit "v$round.$n" >"$TMP/v$round.$n.line" &
        vpids="$vpids $!"
        n=$((n + 1))
    done
    for p in $vpids; do wait "$p"; done
    n=1
    while [ $n -le 8 ]; do
        echo "  visitor $n: $(cat "$TMP/v$round.$n.line")"
        n=$((n + 1))
    done
}
echo "first visit, 8 visitors at once (status, seconds, rows):"
visits 1
echo "second visit, 8 visitors at once:"
visits 2
# The footer says when and how fast each page was made; the rest must agree.
same_page() { cmp -s "$1" "$2" || [ "$(sed 's/ at [0-9: +-]* in [0-9]*ms</</' "$1")" = "$(sed 's/ at [0-9: +-]* in [0-9]*ms</</' "$2")" ]; }
same_page "$TMP/v2.1.body" "$TMP/v2.8.body" && echo "  the second visits' pages agree but for the footer's time" ||
    echo "  the second visits' pages differ"

for c in 1 8; do
    ours=""
    theirs=""
    r=1
    while [ "$r" -le "$ROUNDS" ]; do
        if [ $((r % 2)) = 1 ]; then
            ours="$ours $(wrk_rps "$OUR_URL" "$c")"
            theirs="$theirs $(wrk_rps "$CGIT_URL" "$c")"
        else
            theirs="$theirs $(wrk_rps "$CGIT_URL" "$c")"
            ours="$ours $(wrk_rps "$OUR_URL" "$c")"
        fi
        r=$((r + 1))
    done
    printf 'tree root, %d connection(s): ours %s req/s  cgit %s req/s  ratio %s  (load %s)\n' \
        "$c" "$(echo "$ours" | median_spread)" "$(echo "$theirs" | median_spread)" \
        "$(ratio "$(echo "$ours" | median_of)" "$(echo "$theirs" | median_of)")" "$(loadavg)"
done
echo "floor, git ls-tree HEAD on one core: $(mean_ms $ON_ONE git -C "$REPO" ls-tree HEAD)"
same_graph

if [ "${PERF:-0}" = 1 ]; then
    out=${PERF_OUT:-/tmp/tree_root.perf.txt}
    url=$OUR_URL
    if [ "${PERF_FIRST:-0}" = 1 ]; then
        # Each request at another commit of main: a search never kept.
        git -C "$REPO" rev-list --first-parent -n 2000 HEAD | sed "s|^|/big/tree/|; s|\$|/|" >"$TMP/paths"
        cat >"$TMP/paths.lua" <<EOF
paths = {}
for line in io.lines("$TMP/paths") do paths[#paths + 1] = line end
n = 0
request = function()
    n = n % #paths + 1
    return wrk.format("GET", paths[n])
end
EOF
        url="http://127.0.0.1:$PORT/"
        perf record -q -g -p "$SERVER_PID" -o "$TMP/perf.data" -- sleep "$SECONDS_EACH" >/dev/null 2>&1 &
        perfpid=$!
        $ON_LOAD wrk -t2 -c8 -d"${SECONDS_EACH}s" --timeout 30s -s "$TMP/paths.lua" "$url" | awk '/^Requests\/sec:/'
    else
        perf record -q -g -p "$SERVER_PID" -o "$TMP/perf.data" -- sleep "$SECONDS_EACH" >/dev/null 2>&1 &
        perfpid=$!
        $ON_LOAD wrk -t2 -c8 -d"${SECONDS_EACH}s" --timeout 30s "$url" | awk '/^Requests\/sec:/'
    fi
    wait "$perfpid" || true
    perf report -i "$TMP/perf.data" --no-children --percent-limit 1 --stdio 2>/dev/null | grep -v '^$' | head -80 >"$out"
    echo "perf profile: $out"
fi
