#!/bin/sh
# The history and blame pages next to the git commands they stand for:
#   - the blame page of a generated 8,000-line file with 5,000 commits of
#     history, beside `git blame --porcelain` of the same file;
#   - the history of a file two folders deep in a repository of
#     bench/make_big_repo.sh's shape (50,000 commits), as text and as a page,
#     beside `git log --first-parent --format=%H -- <path>`.
# Each page once at one connection (curl, the median of five runs) and under
# wrk -t4 -c8. Prints seconds per run and requests/s.
#
#   bench/history_blame.sh [build dir] [seconds under wrk] [commits]
#
# The repositories are made under a temporary directory and removed at the
# end, with the server.
set -eu
BUILD=${1:-build}
SECONDS_EACH=${2:-20}
COMMITS=${3:-50000}
BIN="$BUILD/morvane.kevra"
[ -x "$BIN" ] || { echo "no server at $BIN; build first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")" && pwd)

. "$HERE/server.sh"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null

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
"$HERE/make_big_repo.sh" "$TMP/gen/history.git" "$COMMITS" >/dev/null
git clone -q "$TMP/gen/history.git" "$TMP/gen/work"
git -C "$TMP/gen/work" -c user.name=Bench -c user.email=bench@example.org mv d07 deep
mkdir -p "$TMP/gen/work/top" && git -C "$TMP/gen/work" mv deep top/
git -C "$TMP/gen/work" -c user.name=Bench -c user.email=bench@example.org commit -qm "two folders deep"
git -C "$TMP/gen/work" push -q origin main
HISTORY_FILE=$(git -C "$TMP/gen/work" ls-files top/deep | head -1)

# Served as mirrors, which the server clones at start-up.
PORT=$(start_server bench --mirror "blame,file://$TMP/gen/blame.git" --mirror "history,file://$TMP/gen/history.git")

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
time_runs() {
    for i in 1 2 3 4 5; do
        start=$(date +%s.%N)
        "$@" >/dev/null
        end=$(date +%s.%N)
        echo "$end - $start" | bc
    done | median
}
under_wrk() {
    wrk -t4 -c8 -d"${SECONDS_EACH}s" --timeout 60s "$@" | awk '/^Requests\/sec:/ {print $2}'
}

BLAME_URL="http://127.0.0.1:$PORT/blame/blame/-/src/big.c"
HISTORY_URL="http://127.0.0.1:$PORT/history/history/-/$HISTORY_FILE"
printf '%-34s %10s s\n' "git blame --porcelain" "$(time_runs git -C "$TMP/gen/blame.git" blame --porcelain main -- src/big.c)"
printf '%-34s %10s s\n' "blame page" "$(time_runs curl -sf "$BLAME_URL")"
printf '%-34s %10s s\n' "git log --first-parent" \
    "$(time_runs git -C "$TMP/gen/history.git" log --first-parent --format=%H main -- "$HISTORY_FILE")"
printf '%-34s %10s s\n' "history text" "$(time_runs curl -sf -H 'accept: text/plain' "$HISTORY_URL")"
printf '%-34s %10s s\n' "history page" "$(time_runs curl -sf "$HISTORY_URL")"
printf '%-34s %10s req/s\n' "blame page, wrk -t4 -c8" "$(under_wrk "$BLAME_URL")"
printf '%-34s %10s req/s\n' "history text, wrk -t4 -c8" "$(under_wrk -H 'accept: text/plain' "$HISTORY_URL")"
printf '%-34s %10s req/s\n' "history page, wrk -t4 -c8" "$(under_wrk "$HISTORY_URL")"
