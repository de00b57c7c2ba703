#!/bin/sh
# The history page and its plain form on a real repository, next to
# `git log --first-parent -- <path>` over the same repository and so the
# same commit-graph (write one first: git commit-graph write --reachable
# --changed-paths):
#
#   bench/history_pages.sh <build dir> <bare repository> [rounds] [path...]
#
# The server serves the repository as a mirror already in place (its
# directory is linked, never copied or written: the server writes no graph
# over one that is there), pinned to one core and curl and git to another.
# Contenders take turns in each round. For each: the median wall time with
# the lowest and highest, and the median CPU time (the server's own, from
# /proc, for one request; git's user and system time), which on a loaded
# machine is the fairer figure. Then the most anonymous memory the server
# held during one request of each page, above what it held before.
set -eu
BUILD=$1
REPO=$(cd "$2" && pwd)
ROUNDS=${3:-7}
if [ $# -ge 3 ]; then shift 3; else shift $#; fi
PATHS=${*:-Makefile diff.c}
BIN="$BUILD/morvane.kevra"
[ -x "$BIN" ] || { echo "no server at $BIN; build first" >&2; exit 1; }
[ -f "$REPO/objects/info/commit-graph" ] || echo "note: $REPO has no commit-graph" >&2
HERE=$(cd "$(dirname "$0")" && pwd)
SERVER_CORE=${SERVER_CORE:-6}
CLIENT_CORE=${CLIENT_CORE:-7}

. "$HERE/server.sh"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null

URL="file://$REPO"
DIR=$(printf '%s' "$URL" | sha1sum | cut -c1-40).git
mkdir -p "$TMP/bench/mirrors"
ln -s "$REPO" "$TMP/bench/mirrors/$DIR"
PORT=$(start_server bench --mirror "hist,$URL")
PID=$(cat "$TMP/bench.pid")
taskset -pc "$SERVER_CORE" "$PID" >/dev/null
for t in /proc/"$PID"/task/*; do taskset -pc "$SERVER_CORE" "${t##*/}" >/dev/null; done

ticks=$(getconf CLK_TCK)
server_cpu() { awk '{print $14 + $15}' /proc/"$PID"/stat; }
anon() { awk '/^RssAnon:/ {print $2}' /proc/"$PID"/status; }
now() { date +%s%N; }

# One run of a contender: "wall_ms cpu_ms".
run_page() {
    c0=$(server_cpu); t0=$(now)
    taskset -c "$CLIENT_CORE" curl -sf -o /dev/null "$@"
    t1=$(now); c1=$(server_cpu)
    echo "$(( (t1 - t0) / 1000000 )) $(( (c1 - c0) * 1000 / ticks ))"
}
run_git() {
    t0=$(now)
    cpu=$( { /usr/bin/time -f '%U %S' taskset -c "$CLIENT_CORE" git -C "$REPO" log --first-parent "$@" >/dev/null; } 2>&1 |
          awk '{printf "%d", ($1 + $2) * 1000}')
    t1=$(now)
    echo "$(( (t1 - t0) / 1000000 )) $cpu"
}
summary() {
    w=$(sort -n -k1,1 "$1" | awk '{a[NR] = $1} END {printf "%6d ms (%d..%d)", a[int((NR + 1) / 2)], a[1], a[NR]}')
    c=$(sort -n -k2,2 "$1" | awk '{a[NR] = $2} END {printf "%6d ms", a[int((NR + 1) / 2)]}')
    echo "wall $w  cpu $c"
}

for p in $PATHS; do
    page="http://127.0.0.1:$PORT/hist/history/-/$p"
    # Once each first: the server maps the packs and reads the graph once.
    curl -sf -o /dev/null "$page"
    : >"$TMP/plain" ; : >"$TMP/page" ; : >"$TMP/gitids" ; : >"$TMP/gitlog"
    r=0
    while [ $r -lt "$ROUNDS" ]; do
        run_page -H 'accept: text/plain' "$page" >>"$TMP/plain"
        run_git --format=%H HEAD -- "$p" >>"$TMP/gitids"
        run_page "$page" >>"$TMP/page"
        run_git HEAD -- "$p" >>"$TMP/gitlog"
        r=$((r + 1))
    done
    rows=$(curl -sf -H 'accept: text/plain' "$page" | wc -l)
    echo "== $p ($rows commits, $ROUNDS rounds)"
    printf '%-36s %s\n' "history, plain" "$(summary "$TMP/plain")"
    printf '%-36s %s\n' "git log --first-parent --format=%H" "$(summary "$TMP/gitids")"
    printf '%-36s %s\n' "history page" "$(summary "$TMP/page")"
    printf '%-36s %s\n' "git log --first-parent" "$(summary "$TMP/gitlog")"
    # The most anonymous memory during one page request, sampled every
    # 5 ms while curl runs.
    before=$(anon)
    taskset -c "$CLIENT_CORE" curl -sf -o /dev/null "$page" &
    cpid=$!
    peak=$before
    while kill -0 "$cpid" 2>/dev/null; do
        a=$(anon); [ "$a" -gt "$peak" ] && peak=$a
        sleep 0.005
    done
    wait "$cpid" || true
    printf '%-36s %d KiB above %d KiB\n' "server anonymous memory, page" $((peak - before)) "$before"
done
