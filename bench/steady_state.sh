#!/bin/sh
# Whether the server slows down with age: the same pages measured on a
# fresh process and on one that has served a scripted mix of heavy
# requests, side by side with cgit (Debian's, as CGI under lighttpd, its
# cache off) and the git command that is the floor of each page.
#
#   bench/steady_state.sh <build dir or server binary> <repository> [seconds] [rounds] [mix passes]
#
# The repository is read by every contender in place, with the commit-graph
# GRAPH asks for written into it first (see server.sh: GRAPH=filters by
# default, so give a copy of a repository that must not change). Two
# servers start on it, "fresh" and "aged"; the aged one then serves [mix
# passes] (3) passes of the mix, eight requests at a time: the history page
# and its text of HEAVY_PATHS, the blame page of BLAME_PATH, code search
# for SEARCH, the .tar.gz of HEAD, the largest of the last 50 merges on
# HEAD, the log, and blob and plain pages of up to 200 files, each a
# different object. Then, for the blob page of BLOB_PATH, its plain form,
# the log and the tree root, the contenders take turns for [rounds] (5)
# rounds of [seconds] (5) under wrk at 8 connections, the order turned
# round each round. Each line gives requests/s and the server's CPU per
# request (its user and system time over the run, its git runs' included,
# per answer), as medians with their spread; the aged server's ratio to
# the fresh one's; and the git command's median time alone on one of the
# server's cores. Each
# server's anonymous memory and number of mappings are shown at start,
# after the mix and once it has been idle IDLE (5) seconds, and again
# after the rounds and idle; a request of the mix that is not answered 200
# is listed.
#
# Example on git's own history (a copy, since the graph is written into it):
#   cp -a /path/to/git.git /tmp/gitgit.git
#   bench/steady_state.sh build /tmp/gitgit.git 5 5
set -eu
TARGET=${1:?usage: steady_state.sh <build dir or server binary> <repository> [seconds] [rounds] [mix passes]}
GIVEN_REPO=${2:?usage: steady_state.sh <build dir or server binary> <repository> [seconds] [rounds] [mix passes]}
SECONDS_EACH=${3:-5}
ROUNDS=${4:-5}
PASSES=${5:-3}
IDLE=${IDLE:-5}
for tool in wrk curl; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
HERE=$(cd "$(dirname "$0")" && pwd)

. "$HERE/server.sh"
server_bin "$TARGET"
shared_repo "$GIVEN_REPO"

. "$HERE/mix.sh"
pick_paths
echo "pages: blob and plain of $BLOB_PATH; mix: history of" $HEAVY_PATHS "; blame of $BLAME_PATH;" \
    "search '$SEARCH'; archive of $HEAD_ID; merge ${MERGE:-none}; $PASSES passes"
echo "cores: servers on ${SERVER_CPUS:-any}, load on ${LOAD_CPUS:-any}"

FRESH_PORT=$(serve_shared fresh)
AGED_PORT=$(serve_shared aged)
FRESH_PID=$(cat "$TMP/fresh.pid")
AGED_PID=$(cat "$TMP/aged.pid")
CGIT=/usr/lib/cgit/cgit.cgi
CGIT_PORT=""
if [ -x "$CGIT" ] && command -v lighttpd >/dev/null; then
    CGIT_PORT=$(start_cgit "$REPO" repo)
else
    echo "cgit or lighttpd is not installed: its figures are left out"
fi

echo "at start:       fresh: $(memline "$FRESH_PID");  aged: $(memline "$AGED_PID")   (load $(loadavg))"

run_mix aged "$AGED_PORT" "$PASSES"
echo "after the mix:  fresh: $(memline "$FRESH_PID");  aged: $(memline "$AGED_PID")   (load $(loadavg))"
sleep "$IDLE"
echo "idle ${IDLE}s:        fresh: $(memline "$FRESH_PID");  aged: $(memline "$AGED_PID")"

# measure WHO URL: one wrk run at 8 connections; appends requests/s to
# $TMP/WHO.rps and, for our servers, the CPU milliseconds per answer to
# $TMP/WHO.cpu.
measure() {
    pid=""
    case $1 in
        *fresh) pid=$FRESH_PID ;;
        *aged) pid=$AGED_PID ;;
    esac
    CONNS=8 wrk_measure "$1" "$2" "$pid"
}

for page in blob plain log tree; do
    case $page in
        blob) ours="tree/-/$BLOB_PATH" theirs="tree/$BLOB_PATH" ;;
        plain) ours="plain/-/$BLOB_PATH" theirs="plain/$BLOB_PATH" ;;
        log) ours="log/" theirs="log/" ;;
        tree) ours="tree/-/" theirs="tree/" ;;
    esac
    contenders="fresh aged"
    [ -z "$CGIT_PORT" ] || contenders="$contenders cgit"
    r=1
    while [ "$r" -le "$ROUNDS" ]; do
        order=$contenders
        [ $((r % 2)) = 1 ] || order=$(echo "$contenders" | tr ' ' '\n' | tac | tr '\n' ' ')
        for who in $order; do
            case $who in
                fresh) measure "$page.fresh" "http://127.0.0.1:$FRESH_PORT/fresh/$ours" ;;
                aged) measure "$page.aged" "http://127.0.0.1:$AGED_PORT/aged/$ours" ;;
                cgit) measure "$page.cgit" "http://127.0.0.1:$CGIT_PORT/cgit.cgi/repo/$theirs" ;;
            esac
        done
        r=$((r + 1))
    done
    fr=$(median_of <"$TMP/$page.fresh.rps")
    ar=$(median_of <"$TMP/$page.aged.rps")
    fc=$(median_of <"$TMP/$page.fresh.cpu")
    ac=$(median_of <"$TMP/$page.aged.cpu")
    echo "$page (load $(loadavg)):"
    echo "  fresh: $(median_spread <"$TMP/$page.fresh.rps") req/s, $(median_spread <"$TMP/$page.fresh.cpu") CPU ms/request"
    echo "  aged:  $(median_spread <"$TMP/$page.aged.rps") req/s, $(median_spread <"$TMP/$page.aged.cpu") CPU ms/request"
    echo "  aged/fresh: req/s $(ratio "$ar" "$fr"), CPU per request $(ratio "$ac" "$fc")"
    if [ -n "$CGIT_PORT" ]; then
        cr=$(median_of <"$TMP/$page.cgit.rps")
        echo "  cgit (cache off): $(median_spread <"$TMP/$page.cgit.rps") req/s; fresh/cgit $(ratio "$fr" "$cr"), aged/cgit $(ratio "$ar" "$cr")"
    fi
    case $page in
        blob | plain) echo "  floor, git cat-file -p HEAD:$BLOB_PATH: $(floor_ms git -C "$REPO" cat-file -p "HEAD:$BLOB_PATH") ms" ;;
        log) echo "  floor, git log --first-parent -n 50: $(floor_ms git -C "$REPO" log --first-parent -n 50 HEAD) ms" ;;
        tree) echo "  floor, git ls-tree HEAD: $(floor_ms git -C "$REPO" ls-tree HEAD) ms" ;;
    esac
done
echo "after the rounds: fresh: $(memline "$FRESH_PID");  aged: $(memline "$AGED_PID")"
sleep "$IDLE"
echo "idle ${IDLE}s:        fresh: $(memline "$FRESH_PID");  aged: $(memline "$AGED_PID")   (load $(loadavg))"
same_graph
