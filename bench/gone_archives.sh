#!/bin/sh
# What archives whose clients go cost the server, next to what one whole
# archive costs git:
#
#   bench/gone_archives.sh BUILD_DIR_OR_BINARY REPOSITORY [rounds]
#
# Each round, four clients ask for HEAD's .tar.gz at once and go after
# 0.2 s (curl's time limit: it closes its connection). Then one client asks
# for robots.txt, and after SETTLE seconds (6 unless set) the server's CPU
# time since the round began is read from /proc. A server that makes the
# archives nobody waits for spends about four whole archives of CPU there
# and keeps robots.txt waiting for a worker; one that stops them spends a
# fraction of one. The floor is `git archive --format=tar.gz HEAD` on one
# server core, CPU time, the same work done once for a client that stays.
# The repository is read in place (see bench/server.sh; GRAPH=keep is the
# default here, since an archive reads no commit-graph).
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/server.sh"
[ $# -ge 2 ] || { echo "usage: $0 BUILD_DIR_OR_BINARY REPOSITORY [rounds]" >&2; exit 2; }
server_bin "$1"
SOURCE=$2
ROUNDS=${3:-3}
SETTLE=${SETTLE:-6}
GRAPH=${GRAPH:-keep} shared_repo "$SOURCE"

port=$(serve_shared repo --nproc 4)
wait_served "$port" /repo/
pid=$(cat "$TMP/repo.pid")
head=$(git -C "$REPO" rev-parse HEAD)
tick=$(getconf CLK_TCK)
cpu_s() { awk -v t="$tick" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$pid/stat"; }

robots="" spent=""
i=0
while [ "$i" -lt "$ROUNDS" ]; do
    i=$((i + 1))
    before=$(cpu_s)
    for c in 1 2 3 4; do
        $ON_LOAD curl -s -o /dev/null --max-time 0.2 "http://127.0.0.1:$port/repo/commit/$head.tar.gz" || true &
    done
    wait
    r=$($ON_LOAD curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/robots.txt")
    sleep "$SETTLE"
    after=$(cpu_s)
    robots="$robots $(echo "$r" | awk '{ printf "%.1f", $1 * 1000 }')"
    spent="$spent $(echo "$before $after" | awk '{ printf "%.2f", $2 - $1 }')"
done
floor=""
i=0
while [ "$i" -lt "$ROUNDS" ]; do
    i=$((i + 1))
    floor="$floor $( { /usr/bin/time -f '%U %S' $ON_ONE git -C "$REPO" archive --format=tar.gz "$head" >/dev/null; } 2>&1 |
        awk '{ printf "%.2f", $1 + $2 }')"
done
echo "robots.txt right after four abandoned archives: $(echo "$robots" | median_spread) ms"
echo "server CPU in the ${SETTLE} s after them: $(echo "$spent" | median_spread) s"
echo "floor, git archive --format=tar.gz HEAD once (CPU): $(echo "$floor" | median_spread) s  (loadavg $(loadavg))"
