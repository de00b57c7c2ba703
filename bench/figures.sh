#!/bin/sh
# The figures of the repository pages in one run, as Markdown tables: for
# the tree root, a blob page, its plain form, the log, a commit, a file's
# history (page and text), its blame, code search and HEAD's archive, the
# time of one request on
#   - our server fresh (a process started for that page alone),
#   - our server after a scripted mix of heavy requests (bench/mix.sh's
#     run_mix: history, blame, search, archive, a large merge, many
#     blobs), one process for all pages,
#   - cgit (Debian's, as CGI under lighttpd) with its cache off and with
#     its cache on, where cgit has the page,
#   - the git command doing the same work (one thread each) on the
#     servers' cores,
# each with its ratio to ours fresh, and the CPU time of one request of
# ours and of one git run; then, for the pages light enough for wrk,
# requests/s and CPU per request at CONNS_MANY (8) connections.
#
#   bench/figures.sh <repository> [build dir or server binary]
#
# Every contender reads the one repository in place, with the commit-graph
# GRAPH asks for written into it first (see server.sh: GRAPH=filters by
# default, so give a copy of a repository that must not change; GRAPH=keep
# leaves a graph already written). Servers and the git commands run on
# SERVER_CPUS, curl and wrk on LOAD_CPUS (taskset lists; on a machine with
# reserved cores, set both). The contenders take turns round by round, the
# order turned one step each round, so that a shared machine's load falls
# on all alike; each cell is the median with the lowest and highest.
#   - The tree root, blob, plain, log and commit pages: ROUNDS (3) rounds of
#     wrk for SECONDS_EACH (2) seconds at one connection (wrk's mean time of
#     an answer) and for SECONDS_MANY (2) at CONNS_MANY; the git command
#     FLOOR_RUNS (5) times a round. wrk counts only the answers finished
#     within its window, so a contender whose answer takes a good part of
#     the window would seem slower than it is: at CONNS_MANY the window is
#     at least 20 times the contender's one-connection time of that round
#     (at most 15 s).
#   - The history, blame, search and archive: RUNS (5) rounds of one
#     request each (curl's own time) and one git run.
# Before its rounds each server answers the page once (which fills cgit's
# cache and maps a fresh server's packs; our tree root is asked for until
# it is complete).
# The paths (BLOB_PATH, HISTORY_PATH, BLAME_PATH, SEARCH, COMMIT: by
# default the root's Makefile or README, the word "return", the commit
# with the most changed files among the last 100 on HEAD's first parents)
# and the mix (PASSES, 3) can be set from outside. cgit's log of a path
# lists its first 50 commits where our history lists them all; our log
# page and `git log -n 50` list 50. ONLY, a list of page names (tree blob
# plain log commit history history_text blame search archive), measures
# those alone.
#
# Example on git's own history (a copy, since the graph is written into it):
#   cp -a /path/to/git.git /tmp/bench-git
#   SERVER_CPUS=4-7 LOAD_CPUS=2-3 bench/figures.sh /tmp/bench-git build
set -eu
GIVEN_REPO=${1:?usage: figures.sh <repository> [build dir or server binary]}
TARGET=${2:-build}
ROUNDS=${ROUNDS:-3}
SECONDS_EACH=${SECONDS_EACH:-2}
RUNS=${RUNS:-5}
FLOOR_RUNS=${FLOOR_RUNS:-5}
CONNS_MANY=${CONNS_MANY:-8}
SECONDS_MANY=${SECONDS_MANY:-2}
PASSES=${PASSES:-3}
IDLE=${IDLE:-5}
for tool in wrk curl; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
HERE=$(cd "$(dirname "$0")" && pwd)
began=$(date +%s)

. "$HERE/server.sh"
server_bin "$TARGET"
. "$HERE/mix.sh"
shared_repo "$GIVEN_REPO"
pick_paths
HISTORY_PATH=${HISTORY_PATH:-$BLOB_PATH}
COMMIT=${COMMIT:-$(largest_commit 100 --first-parent --no-merges)}
COMMIT=${COMMIT:-$HEAD_ID}
echo "pages: blob and plain of $BLOB_PATH, history of $HISTORY_PATH, blame of $BLAME_PATH, search '$SEARCH'," \
    "commit $COMMIT ($(git -C "$REPO" diff-tree --no-commit-id -r --name-only "$COMMIT^" "$COMMIT" 2>/dev/null | wc -l) files)," \
    "archive of $HEAD_ID"
echo "cores: servers and git on ${SERVER_CPUS:-any}, curl and wrk on ${LOAD_CPUS:-any}"
echo "load at start: $(loadavg)"

CGIT=/usr/lib/cgit/cgit.cgi
HAVE_CGIT=0
if [ -x "$CGIT" ] && command -v lighttpd >/dev/null; then
    HAVE_CGIT=1
    CGIT_PORT=$(start_cgit "$REPO" repo)
    CGITC_PORT=$(start_cgit "$REPO" repo 1000)
    CGIT_PID=$(cat "$TMP/cgit.pid")
    CGITC_PID=$(cat "$TMP/cgit-cache.pid")
else
    echo "cgit or lighttpd is not installed: its figures are left out"
fi

AGED_PORT=$(serve_shared aged)
AGED_PID=$(cat "$TMP/aged.pid")
echo "aged server at start: $(memline "$AGED_PID")"
run_mix aged "$AGED_PORT" "$PASSES"
echo "aged server after the mix: $(memline "$AGED_PID"; sleep "$IDLE"); idle ${IDLE}s: $(memline "$AGED_PID")"

# stop_fresh: ends the fresh server of the page before, and waits (a
# bounded while) until it is gone, so that it takes no core from the next.
FRESH_PID=""
stop_fresh() {
    [ -n "$FRESH_PID" ] || return 0
    kill "$FRESH_PID" 2>/dev/null || true
    i=0
    while kill -0 "$FRESH_PID" 2>/dev/null && [ $i -lt 100 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    rm -f "$TMP/$FRESH_NAME.pid"
    FRESH_PID=""
}

# url WHO: where contender WHO serves the page being measured, from OURS
# and THEIRS (the page's path on our server and on cgit's; - when cgit has
# no such page); empty when WHO has no such page.
url() {
    case $1 in
        fresh) echo "http://127.0.0.1:$FRESH_PORT/$FRESH_NAME/$OURS" ;;
        aged) echo "http://127.0.0.1:$AGED_PORT/aged/$OURS" ;;
        cgit) [ "$THEIRS" = - ] || echo "http://127.0.0.1:$CGIT_PORT/cgit.cgi/repo/$THEIRS" ;;
        cgitc) [ "$THEIRS" = - ] || echo "http://127.0.0.1:$CGITC_PORT/cgit.cgi/repo/$THEIRS" ;;
    esac
}
pid_of() {
    case $1 in
        fresh) echo "$FRESH_PID" ;;
        aged) echo "$AGED_PID" ;;
        cgit) echo "$CGIT_PID" ;;
        cgitc) echo "$CGITC_PID" ;;
    esac
}

# get_ms KEY URL [PID]: one request on the load cores; appends curl's time
# for it in milliseconds to $TMP/KEY.lat and, given the server's PID, the
# CPU milliseconds it took to $TMP/KEY.cpu. An answer other than 200 is
# noted on stderr and left out.
get_ms() {
    [ -z "${3:-}" ] || c0=$(cpu_ms "$3")
    if [ -n "$ACCEPT" ]; then
        got=$($ON_LOAD curl -s -o /dev/null -H "accept: $ACCEPT" -w '%{http_code} %{time_total}' --max-time 600 "$2")
    else
        got=$($ON_LOAD curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 600 "$2")
    fi
    case $got in
        "200 "*)
            echo "${got#200 }" | awk '{printf "%.2f\n", $1 * 1000}' >>"$TMP/$1.lat"
            [ -z "${3:-}" ] || echo "$(($(cpu_ms "$3") - c0))" >>"$TMP/$1.cpu"
            ;;
        *) echo "  ($1: $2 answered ${got%% *})" >&2 ;;
    esac
}

# settle URL: asks for our tree root until its answer carries an ETag, which
# only a page with every row's last commit has (a bounded while), so that
# what is measured is the page a visitor gets once the search is done.
settle() {
    i=0
    until curl -s -o /dev/null -D - "$1" | grep -qi '^etag:'; do
        i=$((i + 1))
        [ $i -lt 600 ] || { echo "  ($1 gave no complete page in 60 s)" >&2; return 0; }
        sleep 0.1
    done
}

# measure_page PAGE KIND CLI...: the rounds of one page, KIND "wrk" or
# "once", with OURS, THEIRS and ACCEPT set; the git command CLI is the floor.
measure_page() {
    page=$1
    kind=$2
    shift 2
    case " ${ONLY:-$page} " in *" $page "*) ;; *) return 0 ;; esac
    stop_fresh
    FRESH_NAME=f$page
    FRESH_PORT=$(serve_shared "$FRESH_NAME")
    FRESH_PID=$(cat "$TMP/$FRESH_NAME.pid")
    contenders="fresh aged"
    [ "$HAVE_CGIT" = 0 ] || [ "$THEIRS" = - ] || contenders="$contenders cgit cgitc"
    contenders="$contenders cli"
    [ "$page" != tree ] || { settle "$(url fresh)"; settle "$(url aged)"; }
    # One request of each server first: a fresh server maps its packs and
    # reads its graph, and cgit's cache holds the page.
    for who in fresh aged cgitc; do
        [ -z "$(url "$who")" ] || get_ms "$page.warm" "$(url "$who")"
    done
    nc=$(echo "$contenders" | wc -w)
    r=0
    while [ "$r" -lt "$ROUNDS_NOW" ]; do
        # Turned one step each round: everyone comes first once in a while.
        order=$(echo "$contenders" | tr ' ' '\n' | awk -v k="$((r % nc))" -v n="$nc" '{a[NR - 1] = $0}
            END {for (i = 0; i < n; i++) print a[(i + k) % n]}')
        for who in $order; do
            if [ "$who" = cli ]; then
                # shellcheck disable=SC2086
                run_cpu_ms "$CLI_RUNS" $ON_SERVER "$@" >>"$TMP/$page.cli.runs"
            elif [ "$kind" = once ]; then
                pid=""
                case $who in fresh | aged) pid=$(pid_of "$who") ;; esac
                get_ms "$page.$who" "$(url "$who")" "$pid"
            else
                CONNS=1 wrk_measure "$page.$who" "$(url "$who")" "$(pid_of "$who")"
                window=$(tail -1 "$TMP/$page.$who.lat" 2>/dev/null | awk -v s="$SECONDS_MANY" '
                    {w = int($1 * 20 / 1000 + 0.999)} END {if (NR == 0) w = 15; if (w < s) w = s; print (w > 15 ? 15 : w)}')
                CONNS=$CONNS_MANY SECONDS_EACH=$window wrk_measure "$page.$who.many" "$(url "$who")" "$(pid_of "$who")"
            fi
        done
        r=$((r + 1))
    done
    cut -d' ' -f1 "$TMP/$page.cli.runs" >"$TMP/$page.cli.lat"
    cut -d' ' -f2 "$TMP/$page.cli.runs" >"$TMP/$page.cli.cpu"
    echo "measured $page (load $(loadavg))"
    PAGES="$PAGES $page"
    echo "$*" >"$TMP/$page.cmd"
}

PAGES=""
ACCEPT=""
ROUNDS_NOW=$ROUNDS
CLI_RUNS=$FLOOR_RUNS
OURS="tree/-/" THEIRS="tree/" measure_page tree wrk git -C "$REPO" ls-tree HEAD
OURS="tree/-/$BLOB_PATH" THEIRS="tree/$BLOB_PATH" measure_page blob wrk git -C "$REPO" cat-file -p "HEAD:$BLOB_PATH"
OURS="plain/-/$BLOB_PATH" THEIRS="plain/$BLOB_PATH" measure_page plain wrk git -C "$REPO" cat-file -p "HEAD:$BLOB_PATH"
OURS="log/" THEIRS="log/" measure_page log wrk git -C "$REPO" log --first-parent -n 50 HEAD
OURS="commit/$COMMIT" THEIRS="commit/?id=$COMMIT" measure_page commit wrk git -C "$REPO" show --stat --patch "$COMMIT"
ROUNDS_NOW=$RUNS
CLI_RUNS=1
OURS="history/-/$HISTORY_PATH" THEIRS="log/$HISTORY_PATH" measure_page history once \
    git -C "$REPO" log --first-parent HEAD -- "$HISTORY_PATH"
ACCEPT=text/plain
OURS="history/-/$HISTORY_PATH" THEIRS=- measure_page history_text once \
    git -C "$REPO" log --first-parent --format=%H HEAD -- "$HISTORY_PATH"
ACCEPT=""
OURS="blame/-/$BLAME_PATH" THEIRS="blame/$BLAME_PATH" measure_page blame once \
    git -C "$REPO" blame --porcelain HEAD -- "$BLAME_PATH"
OURS="search/-/?q=$SEARCH" THEIRS=- measure_page search once \
    git -C "$REPO" grep --threads 1 -P -n -I -e "$SEARCH" HEAD
OURS="commit/$HEAD_ID.tar.gz" THEIRS="snapshot/repo-$HEAD_ID.tar.gz" measure_page archive once \
    git -C "$REPO" archive --format=tar.gz --prefix=repo/ HEAD
stop_fresh
same_graph

# cell FILE: the median of a file's numbers with the lowest and highest.
cell() {
    if [ -s "$1" ]; then median_spread <"$1" | sed 's/, n=[0-9]*)/)/; s/\.\./–/'; else echo "–"; fi
}
med() { if [ -s "$1" ]; then median_of <"$1"; else echo 0; fi; }
# rel A B: B over A, as "×1.23", or nothing when either is not above 0.
rel() { echo "$1 $2" | awk '$1 > 0 && $2 > 0 {printf "×%.2f", $2 / $1}'; }
# with_rel FILE BASE: FILE's cell and its median's ratio to BASE.
with_rel() { if [ -s "$1" ]; then echo "$(cell "$1") $(rel "$2" "$(med "$1")")"; else echo "–"; fi; }

echo
echo "### One request at a time: ms (median, lowest–highest) and ×, the time over ours fresh"
echo
echo "| page | ours fresh | CPU | ours after the mix | CPU | cgit, cache off | cgit, cache on | CLI floor | CPU | CLI command |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for page in $PAGES; do
    f=$(med "$TMP/$page.fresh.lat")
    fc=$(med "$TMP/$page.fresh.cpu")
    echo "| $page | $(cell "$TMP/$page.fresh.lat") | $(cell "$TMP/$page.fresh.cpu")" \
        "| $(with_rel "$TMP/$page.aged.lat" "$f") | $(with_rel "$TMP/$page.aged.cpu" "$fc")" \
        "| $(with_rel "$TMP/$page.cgit.lat" "$f") | $(with_rel "$TMP/$page.cgitc.lat" "$f")" \
        "| $(with_rel "$TMP/$page.cli.lat" "$f") | $(with_rel "$TMP/$page.cli.cpu" "$fc")" \
        "| \`$(sed "s|-C $REPO ||" "$TMP/$page.cmd")\` |"
done
echo
echo "(CPU: ms per request, the server's own and its children's, or the git command's; its × is over ours fresh's CPU)"

echo
echo "### $CONNS_MANY connections, requests/s (median, lowest–highest) and CPU ms per request (the server's own and its children's)"
echo
echo "| page | ours fresh | CPU | ours after the mix | CPU | cgit, cache off | CPU | cgit, cache on | CPU |"
echo "|---|---|---|---|---|---|---|---|---|"
for page in $PAGES; do
    [ -s "$TMP/$page.fresh.many.rps" ] || continue
    fr=$(med "$TMP/$page.fresh.many.rps")
    fc=$(med "$TMP/$page.fresh.many.cpu")
    line="| $page | $(cell "$TMP/$page.fresh.many.rps") | $(cell "$TMP/$page.fresh.many.cpu")"
    for who in aged cgit cgitc; do
        if [ -s "$TMP/$page.$who.many.rps" ] && [ "$(med "$TMP/$page.$who.many.rps" | awk '{print ($1 > 0)}')" = 0 ]; then
            line="$line | no answer within the window | –"
        elif [ -s "$TMP/$page.$who.many.rps" ]; then
            # Requests/s the other way round: ours over theirs.
            line="$line | $(cell "$TMP/$page.$who.many.rps") $(rel "$(med "$TMP/$page.$who.many.rps")" "$fr")"
            line="$line | $(with_rel "$TMP/$page.$who.many.cpu" "$fc")"
        else
            line="$line | – | –"
        fi
    done
    echo "$line |"
done
echo
echo "(requests/s: ×, ours fresh over the contender's; CPU: ×, the contender's over ours fresh)"
echo
echo "aged server at the end: $(memline "$AGED_PID"; sleep "$IDLE"); idle ${IDLE}s: $(memline "$AGED_PID")"
echo "load at the end: $(loadavg); the run took $(($(date +%s) - began)) s"
