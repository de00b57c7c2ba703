#!/bin/sh
# The history and blame pages next to the git commands they stand for and
# to cgit's log of the path and its blame (Debian's cgit as CGI under
# lighttpd, its cache off; left out when it is not installed):
#   - the blame page of BLAME_PATH, beside `git blame --porcelain`;
#   - the history of HISTORY_PATH, as text and as a page, beside
#     `git log --first-parent --format=%H -- <path>`.
# Given a number, the repositories are made: for blame one file of 8,000
# lines with 5,000 commits of history, for history bench/make_big_repo.sh's
# shape with that many commits and a file two folders deep. Given a path,
# that repository is read in place for both (BLAME_PATH and HISTORY_PATH by
# default its Makefile, or the first file at its root). Every contender
# reads the same repositories with the commit-graph GRAPH asks for (see
# bench/server.sh; GRAPH=filters writes one into a given repository, so give
# a copy of one that must not change).
# Each page once at a time (curl on the load cores, the git command on one
# server core), the contenders taking turns for [rounds] (5) rounds, as the
# median with its spread in seconds; then under wrk -t4 -c8 in requests/s.
#
#   bench/history_blame.sh [build dir] [seconds under wrk] [commits or repository] [rounds]
set -eu
BUILD=${1:-build}
SECONDS_EACH=${2:-20}
SOURCE=${3:-50000}
ROUNDS=${4:-5}
BIN="$BUILD/morvane.kevra"
[ -x "$BIN" ] || { echo "no server at $BIN; build first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")" && pwd)

. "$HERE/server.sh"
. "$HERE/mix.sh"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null

if [ -d "$SOURCE" ]; then
    shared_repo "$SOURCE"
    BLAME_REPO=$REPO
    BLAME_STATE=$GRAPH_STATE
    first=$(first_file Makefile README.md README)
    BLAME_PATH=${BLAME_PATH:-$first}
    HISTORY_PATH=${HISTORY_PATH:-$first}
else
# The blame repository: one file of 8,000 lines, 5,000 commits each
# changing one line of it, so its blame has thousands of groups.
mkdir -p "$TMP/gen"
git init -q --bare -b main "$TMP/gen/blame.git"
awk 'BEGIN {
    n = 8000; commits = 5000; size = 0
    for (l = 0; l < n; l++) { line[l] = sprintf("line %d of the file, as first written", l); size += length(line[l]) + 1 }
    for (c = 0; c <= commits; c++) {
        if (c > 0) {
            l = (c * 7919) % n
            size -= length(line[l])
            line[l] = sprintf("line %d changed by commit %d", l, c)
            size += length(line[l])
        }
        # The lines are written one by one: building the whole text as one
        # string would copy it at every line.
        printf "blob\nmark :%d\ndata %d\n", c + 1, size
        for (l = 0; l < n; l++) print line[l]
        printf "\ncommit refs/heads/main\nmark :%d\ncommitter Bench <bench@example.org> %d +0000\n", commits + 2 + c, 1700000000 + c * 60
        msg = sprintf("commit %d", c)
        printf "data %d\n%s\n", length(msg), msg
        if (c > 0) printf "from :%d\n", commits + 1 + c
        printf "M 100644 :%d src/big.c\n\n", c + 1
    }
}' | git -C "$TMP/gen/blame.git" fast-import --quiet
git -C "$TMP/gen/blame.git" repack -adq

# The history repository: make_big_repo.sh's shape, then one more commit
# that moves every folder one level down, so that files lie two deep.
"$HERE/make_big_repo.sh" "$TMP/gen/history.git" "$SOURCE" >/dev/null
git clone -q "$TMP/gen/history.git" "$TMP/gen/work"
git -C "$TMP/gen/work" -c user.name=Bench -c user.email=bench@example.org mv d07 deep
mkdir -p "$TMP/gen/work/top" && git -C "$TMP/gen/work" mv deep top/
git -C "$TMP/gen/work" -c user.name=Bench -c user.email=bench@example.org commit -qm "two folders deep"
git -C "$TMP/gen/work" push -q origin main

shared_repo "$TMP/gen/blame.git"
BLAME_REPO=$REPO
BLAME_STATE=$GRAPH_STATE
BLAME_PATH=src/big.c
shared_repo "$TMP/gen/history.git"
HISTORY_PATH=$(git -C "$TMP/gen/work" ls-files top/deep | head -1)
fi
HISTORY_REPO=$REPO

PORT=$(start_server bench --mirror "$(mirror_arg bench blame "$BLAME_REPO")" \
    --mirror "$(mirror_arg bench history "$HISTORY_REPO")")
keep_no_graph "$BLAME_REPO" "$HISTORY_REPO"
CGIT=/usr/lib/cgit/cgit.cgi
CGIT_BLAME=""
CGIT_LOG=""
if [ -x "$CGIT" ] && command -v lighttpd >/dev/null; then
    CGIT_PORT=$(start_cgit "$HISTORY_REPO" history)
    CGIT_LOG="http://127.0.0.1:$CGIT_PORT/cgit.cgi/history/log/$HISTORY_PATH"
    # One cgit serves one repository here: its blame is of the history
    # repository's file when both are the same repository.
    [ "$BLAME_REPO" != "$HISTORY_REPO" ] || CGIT_BLAME="http://127.0.0.1:$CGIT_PORT/cgit.cgi/history/blame/$BLAME_PATH"
fi

BLAME_URL="http://127.0.0.1:$PORT/blame/blame/-/$BLAME_PATH"
HISTORY_URL="http://127.0.0.1:$PORT/history/history/-/$HISTORY_PATH"
echo "blame of $BLAME_PATH, history of $HISTORY_PATH; servers on ${SERVER_CPUS:-any}, load on ${LOAD_CPUS:-any}"

# The contenders of each row: a name and the command of one run.
rows() {
    echo "git-blame-porcelain $ON_ONE git -C $BLAME_REPO blame --porcelain HEAD -- $BLAME_PATH"
    echo "blame-page $ON_LOAD curl -sf $BLAME_URL"
    [ -z "$CGIT_BLAME" ] || echo "cgit-blame $ON_LOAD curl -sf $CGIT_BLAME"
    echo "git-log-first-parent $ON_ONE git -C $HISTORY_REPO log --first-parent --format=%H HEAD -- $HISTORY_PATH"
    echo "history-text $ON_LOAD curl -sf -H accept:text/plain $HISTORY_URL"
    echo "history-page $ON_LOAD curl -sf $HISTORY_URL"
    [ -z "$CGIT_LOG" ] || echo "cgit-log-of-path $ON_LOAD curl -sf $CGIT_LOG"
}
r=1
while [ "$r" -le "$ROUNDS" ]; do
    rows | while read -r name cmd; do
        # shellcheck disable=SC2086
        echo "$(run_ms $cmd)" >>"$TMP/$name.ms"
    done
    r=$((r + 1))
done
rows | while read -r name cmd; do
    printf '%-22s %s ms\n' "$name" "$(median_spread <"$TMP/$name.ms")"
done
echo "(load $(loadavg))"
under_wrk() {
    $ON_LOAD wrk -t4 -c8 -d"${SECONDS_EACH}s" --timeout 60s "$@" | awk '/^Requests\/sec:/ {print $2}'
}
printf '%-34s %10s req/s\n' "blame page, wrk -t4 -c8" "$(under_wrk "$BLAME_URL")"
printf '%-34s %10s req/s\n' "history text, wrk -t4 -c8" "$(under_wrk -H 'accept: text/plain' "$HISTORY_URL")"
printf '%-34s %10s req/s\n' "history page, wrk -t4 -c8" "$(under_wrk "$HISTORY_URL")"
echo "(load $(loadavg))"
same_graph
[ "$(graph_state "$BLAME_REPO")" = "$BLAME_STATE" ] || { echo "the blame repository's commit-graph changed during the run" >&2; exit 1; }
