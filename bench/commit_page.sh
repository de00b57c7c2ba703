#!/bin/sh
# The commit page and its archive under load, next to the git runs they
# stand beside and cgit's commit page (Debian's cgit as CGI under lighttpd,
# its cache off; left out when cgit or lighttpd is not installed).
#
#   bench/commit_page.sh [build dir] [seconds] [commits or repository] [rounds]
#
# Given a number, the repository is a copy of make_big_repo.sh's with that
# many commits and three added ones (11 files +198 -114, 300 files, 6,000
# files), which are the commits measured. Given a path, the repository is
# read in place and the commits measured are IDS (by default HEAD and the
# commit with the most changed files among the last 100 on HEAD's first
# parents). Every contender reads the same repository with the commit-graph
# GRAPH asks for (see bench/server.sh; GRAPH=filters writes one into a given
# repository, so give a copy of one that must not change). For each commit:
# the page in both layouts through wrk at 8 connections and at one, ours
# and cgit's taking turns for [rounds] (3) rounds, medians with their
# spread; the `git diff-tree -p --raw --full-index` run the page makes and
# `git show --stat --patch`, each on one core. Then ".tar.gz" of HEAD next
# to `git archive --format=tar.gz`, one at a time, taking turns. The one-connection time per changed
# file shows whether the page grows linearly with the commit. wrk asks for
# one address again and again, so its figures are repeat visits, whose git
# output the server keeps; a first visit costs the `git diff-tree` run
# printed below it more.
set -eu
BUILD=${1:-build}
SECONDS_EACH=${2:-10}
SOURCE=${3:-50000}
ROUNDS=${4:-3}
BIN="$BUILD/morvane.kevra"
[ -x "$BIN" ] || { echo "no server at $BIN; build first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")" && pwd)

. "$HERE/server.sh"
. "$HERE/mix.sh"
if [ -d "$SOURCE" ]; then
    shared_repo "$SOURCE"
    ids=${IDS:-"$(git -C "$REPO" rev-parse HEAD) $(largest_commit 100 --first-parent --no-merges)"}
else
"$HERE/make_big_repo.sh" "$TMP/big.git" "$SOURCE" >/dev/null
git clone -q "$TMP/big.git" "$TMP/work"
# edit.py STEP: the three commits' edits, the same on every run.
cat >"$TMP/edit.py" <<'PY'
import os, sys
step = sys.argv[1]
def path(f): return "d%02d/file%04d.txt" % (f % 40, f)
def lines(f): return open(path(f)).read().split("\n")[:-1]
def put(f, ls):
    os.makedirs(os.path.dirname(path(f)), exist_ok=True)
    open(path(f), "w").write("".join(l + "\n" for l in ls))
if step == "small":      # 11 files: +198 -114
    for i in range(11):
        ls = lines(i)
        cut = 11 if i < 4 else 10
        put(i, ["rewritten %d %d" % (i, k) for k in range(18)] + ls[cut:])
elif step == "medium":   # 300 files, one line each
    for i in range(300):
        ls = lines(i); ls[7] = "medium change %d" % i; put(i, ls)
else:                    # 6,000 files: 3,000 changed and 3,000 added
    for i in range(3000):
        ls = lines(i); ls[3] = "large change %d" % i; put(i, ls)
    for i in range(3000, 6000):
        put(i, ["new file %d line %d" % (i, k) for k in range(5)])
PY
ids=""
for step in small medium large; do
    (cd "$TMP/work" && python3 "$TMP/edit.py" $step && git add -A && git commit -q -m "$step commit")
    ids="$ids $(git -C "$TMP/work" rev-parse HEAD)"
done
git -C "$TMP/work" push -q origin main
shared_repo "$TMP/big.git"
fi

PORT=$(serve_shared big)

CGIT=/usr/lib/cgit/cgit.cgi
CGIT_BASE=""
if [ -x "$CGIT" ] && command -v lighttpd >/dev/null; then
    CGIT_BASE="http://127.0.0.1:$(start_cgit "$REPO" big)/cgit.cgi/big/commit/"
else
    echo "cgit or lighttpd is not installed: its figures are left out"
fi

# load CONNECTIONS URL: one wrk run; requests/s (0 when none finished).
load() {
    $ON_LOAD wrk -t"$(( $1 < 2 ? 1 : 4 ))" -c"$1" -d"${SECONDS_EACH}s" --timeout 60s "$2" |
        awk '/Requests\/sec/ {r=$2} /requests in/ {n=$1} END {print (n > 0 ? r : 0)}'
}
# per_file RPS FILES: one request's time per changed file.
per_file() { echo "$1 $2" | awk '{ if ($1 > 0 && $2 > 0) printf "%.1f us/file", 1e6 / $1 / $2; else print "-" }'; }

echo "wrk ${SECONDS_EACH}s each, $ROUNDS rounds; servers on ${SERVER_CPUS:-any}, wrk on ${LOAD_CPUS:-any}"
for id in $ids; do
    files=$(git -C "$REPO" diff-tree --no-commit-id -r --numstat "$id" | wc -l)
    bytes=$($ON_LOAD curl -s "http://127.0.0.1:$PORT/big/commit/$id?diff=unified" | wc -c)
    echo "commit $id: $files files, unified page $bytes bytes (load $(loadavg))"
    for layout in unified split; do
        url="http://127.0.0.1:$PORT/big/commit/$id?diff=$layout"
        curl_cgit="$CGIT_BASE?id=$id"
        [ $layout = unified ] || curl_cgit="$curl_cgit&ss=1"
        for c in 8 1; do
            ours=""
            theirs=""
            r=1
            while [ "$r" -le "$ROUNDS" ]; do
                [ $((r % 2)) = 1 ] || [ -z "$CGIT_BASE" ] || theirs="$theirs $(load "$c" "$curl_cgit")"
                ours="$ours $(load "$c" "$url")"
                [ $((r % 2)) = 0 ] || [ -z "$CGIT_BASE" ] || theirs="$theirs $(load "$c" "$curl_cgit")"
                r=$((r + 1))
            done
            line="  $layout -c$c: ours $(echo "$ours" | median_spread) req/s"
            [ "$c" != 1 ] || line="$line ($(per_file "$(echo "$ours" | median_of)" "$files"))"
            [ -z "$CGIT_BASE" ] || line="$line; cgit $(echo "$theirs" | median_spread) req/s, ratio $(ratio "$(echo "$ours" | median_of)" "$(echo "$theirs" | median_of)")"
            echo "$line"
        done
    done
    echo "  git diff-tree -p --raw --full-index, one core: $(mean_ms $ON_ONE git -C "$REPO" diff-tree -p --raw --full-index "$id^" "$id")"
    echo "  git show --stat --patch, one core:             $(mean_ms $ON_ONE git -C "$REPO" show --stat --patch "$id")"
done
head=$(git -C "$REPO" rev-parse HEAD)
# An archive of a large tree takes longer than a wrk run may: one request
# at a time, taking turns with git's.
ours=""
theirs=""
r=1
while [ "$r" -le "$ROUNDS" ]; do
    ours="$ours $(run_ms $ON_LOAD curl -sf -o /dev/null "http://127.0.0.1:$PORT/big/commit/$head.tar.gz")"
    theirs="$theirs $(run_ms $ON_ONE git -C "$REPO" archive --format=tar.gz "$head")"
    r=$((r + 1))
done
echo ".tar.gz of HEAD: $(echo "$ours" | median_spread) ms; git archive --format=tar.gz on one core:" \
    "$(echo "$theirs" | median_spread) ms; ratio $(ratio "$(echo "$ours" | median_of)" "$(echo "$theirs" | median_of)") (load $(loadavg))"
same_graph
