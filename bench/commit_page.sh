#!/bin/sh
# The commit page and its archive under load, next to the git runs they
# stand beside. On a copy of make_big_repo.sh's repository with three added
# commits (11 files +198 -114, 300 files, 6,000 files), prints for each:
# the page in both layouts through wrk (-t4 -c8, then one connection), the
# `git diff-tree -p --raw --full-index` run the page makes, and
# `git show --stat --patch`, and cgit's commit page of the same commit in
# both its layouts (Debian's cgit as CGI under lighttpd, its cache off, as
# bench/tree_vs_cgit.sh runs it; left out when cgit or lighttpd is not
# installed); then ".tar.gz" of HEAD next to `git archive --format=tar.gz`.
# For each page the one-connection time per changed file shows whether the
# page grows linearly with the commit. wrk asks for one address again and
# again, so its figures are repeat visits, whose git output the server
# keeps; a first visit costs the `git diff-tree` run printed below it more.
#
#   bench/commit_page.sh [build dir] [seconds] [commits]
set -eu
BUILD=${1:-build}
SECONDS_EACH=${2:-10}
COMMITS=${3:-50000}
BIN="$BUILD/morvane.kevra"
[ -x "$BIN" ] || { echo "no server at $BIN; build first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")" && pwd)

. "$HERE/server.sh"
"$HERE/make_big_repo.sh" "$TMP/big.git" "$COMMITS" >/dev/null
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_TERMINAL_PROMPT=0
export GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.org GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.org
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

PORT=$(start_server commit --mirror "big,file://$TMP/big.git")

CGIT=/usr/lib/cgit/cgit.cgi
CGIT_BASE=""
if [ -x "$CGIT" ] && command -v lighttpd >/dev/null; then
    CGIT_BASE="http://127.0.0.1:$(start_cgit "$TMP/big.git" big)/cgit.cgi/big/commit/"
else
    echo "cgit or lighttpd is not installed: its figures are left out"
fi
i=0
until curl -sf -o /dev/null "http://127.0.0.1:$PORT/big/commit/$(git -C "$TMP/work" rev-parse HEAD).txt"; do
    i=$((i + 1))
    [ $i -lt 600 ] || { echo "the mirror did not come up" >&2; exit 1; }
    sleep 0.1
done

# wrk's requests/s and median latency; with FILES set, the one-connection
# time per changed file (1 / (req/s) / files). A contender that finishes no
# request within the run is said to, rather than shown as 0 req/s.
load() {
    wrk -t"$1" -c"$2" -d"${SECONDS_EACH}s" --timeout 60s --latency "$3" |
        awk -v files="${FILES:-0}" -v secs="$SECONDS_EACH" '/Requests\/sec/ {r=$2} /^ +50%/ {p=$2} /requests in/ {n=$1}
            END {if (n == 0) {printf "no answer within %ss", secs; exit}
                 printf "%8s req/s  p50 %s", r, p; if (files > 0 && r > 0) printf "  (%.1f us/file)", 1e6 / r / files}'
}

echo "repository: $COMMITS commits of make_big_repo.sh and three more; wrk ${SECONDS_EACH}s each"
for id in $ids; do
    files=$(git -C "$TMP/big.git" diff-tree -r --numstat "$id^" "$id" | wc -l)
    bytes=$(curl -s "http://127.0.0.1:$PORT/big/commit/$id?diff=unified" | wc -c)
    echo "commit $id: $files files, unified page $bytes bytes"
    for layout in unified split; do
        url="http://127.0.0.1:$PORT/big/commit/$id?diff=$layout"
        echo "  $layout  -t4 -c8: $(load 4 8 "$url")   one connection: $(FILES=$files load 1 1 "$url")"
    done
    if [ -n "$CGIT_BASE" ]; then
        for layout in unified split; do
            url="$CGIT_BASE?id=$id"
            [ $layout = unified ] || url="$url&ss=1"
            echo "  cgit $layout  -t4 -c8: $(load 4 8 "$url")   one connection: $(FILES=$files load 1 1 "$url")"
        done
    fi
    echo "  git diff-tree -p --raw --full-index: $(mean_ms git -C "$TMP/big.git" diff-tree -p --raw --full-index "$id^" "$id")"
    echo "  git show --stat --patch:             $(mean_ms git -C "$TMP/big.git" show --stat --patch "$id")"
done
head=$(git -C "$TMP/work" rev-parse HEAD)
echo ".tar.gz of HEAD, one connection: $(load 1 1 "http://127.0.0.1:$PORT/big/commit/$head.tar.gz")"
echo "git archive --format=tar.gz:      $(mean_ms git -C "$TMP/big.git" archive --format=tar.gz "$head")"
