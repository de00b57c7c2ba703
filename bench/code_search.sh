#!/bin/sh
# The code search page over a large tree, next to git grep:
#
#   bench/code_search.sh [build dir] [files] [lines per file] [runs] [repository]
#
# One commit of FILES generated text files (20,000 of 150 lines of about 70
# bytes by default: some 200 MB) in 200 folders, served as a mirror. Two
# searches: a literal that matches one line in a hundred, and a pattern with
# classes and a repeat that matches about as often. For each, the page's
# wall time (curl, the best of RUNS) beside `git grep -P -n -I -e Q HEAD`,
# with git's own threads and with `--threads 1` (one request runs on one
# worker, so that is the floor to compare with). The page stops a search at
# its time budget (5 s) and then says so by leaving out its "etag": the
# script prints "cut short" for such an answer, since its time is the
# budget's and not the search's. Result sizes are printed beside the times,
# so the two sides can be seen to find the same lines. A [repository] path
# is made once and kept (build/code_search_bench times the gather step
# over it without the budget); by default the tree is made in a temporary
# directory.
set -eu
BUILD=${1:-build}
FILES=${2:-20000}
LINES=${3:-150}
RUNS=${4:-3}
REPO_ARG=${5:-}
BIN="$BUILD/morvane.kevra"
[ -x "$BIN" ] || { echo "no server at $BIN; build first" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")" && pwd)

. "$HERE/server.sh"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_TERMINAL_PROMPT=0

# The tree, by git fast-import: every file holds LINES lines; one line in a
# hundred names a function call, which the searches look for.
REPO=${REPO_ARG:-$TMP/big.git}
if [ ! -e "$REPO" ]; then
git init -q --bare -b main "$REPO"
awk -v files="$FILES" -v lines="$LINES" 'BEGIN {
    printf "commit refs/heads/main\nmark :1\ncommitter B <b@example.org> 1704067200 +0000\ndata 4\nbig\n"
    for (f = 0; f < files; f++) {
        s = ""
        for (l = 0; l < lines; l++) {
            if ((f * lines + l) % 100 == 7) s = s sprintf("    result = compute_total(%d, items[%d]);\n", f, l)
            else s = s sprintf("line %d of file %d: plain text that no search here is after, kept\n", l, f)
        }
        printf "M 100644 inline d%03d/file%05d.txt\ndata %d\n%s\n", f % 200, f, length(s), s
    }
}' | git -C "$REPO" fast-import --quiet
fi
size=$(git -C "$REPO" ls-tree -r -l main | awk '{ s += $4 } END { printf "%.0f MB", s / 1e6 }')

PORT=$(start_server search --mirror "big,file://$REPO")
i=0
until curl -sf -o /dev/null "http://127.0.0.1:$PORT/big/"; do
    i=$((i + 1))
    [ $i -lt 3000 ] || { echo "the mirror did not come up" >&2; exit 1; }
    sleep 0.1
done

# The best wall time of RUNS runs of a command, in milliseconds.
best_ms() {
    best=""
    n=0
    while [ $n -lt "$RUNS" ]; do
        start=$(date +%s%N)
        "$@" >/dev/null 2>&1
        end=$(date +%s%N)
        t=$(( (end - start) / 1000000 ))
        if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
        n=$((n + 1))
    done
    echo "$best ms"
}

page() {
    curl -s -o "$TMP/page.html" -D "$TMP/head.txt" "http://127.0.0.1:$PORT/big/search/-/?q=$1"
}

echo "tree: $FILES files of $LINES lines, $size; best of $RUNS"
for q in 'compute_total' 'compute_\w+\(\d+,\s*items\[[0-9]+\]\)'; do
    enc=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$q")
    echo "pattern: $q"
    t=$(best_ms page "$enc")
    page "$enc"
    total=$(grep -o '[0-9]* results in [0-9]* files' "$TMP/page.html" | head -1 || true)
    state="complete"
    grep -qi '^etag:' "$TMP/head.txt" || state="cut short"
    echo "  page:                  $t  ($total, $state)"
    hits=$(git -C "$REPO" grep -P -n -I -e "$q" main | wc -l)
    echo "  git grep -P:           $(best_ms git -C "$REPO" grep -P -n -I -e "$q" main)  ($hits lines)"
    echo "  git grep -P --threads 1: $(best_ms git -C "$REPO" grep --threads 1 -P -n -I -e "$q" main)"
done
