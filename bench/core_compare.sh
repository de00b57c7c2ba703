#!/bin/sh
# The request core measured against an earlier build of the server and
# against cgit (Debian's, without its cache, run as CGI under lighttpd as a
# user would run it), in one run with the three taking turns, so that a
# shared, busy machine weighs on all of them alike. For each page and each
# number of connections the requests per second of every contender, best of
# [rounds], and the two servers' CPU time per answer, the median of the
# rounds; then, for one request of each page, the system calls the server
# made (strace -c), and the memory of one and of eight concurrent tree-root
# requests.
#
#   bench/core_compare.sh <server> <earlier server> [repository] [seconds] [rounds]
#
# Without a repository one is made by make_big_repo.sh in the shape of a real
# project: 20,000 commits with merges over 3,000 files, 500 root entries,
# 3,000 tags in packed-refs, a 4,134-line Makefile. Both servers mirror it;
# cgit reads the earlier server's mirror. Needs wrk and strace; without
# lighttpd and cgit (apt-get install lighttpd cgit) their column is left
# out and the two servers are compared alone.
set -eu
NEW_BIN=${1:?usage: core_compare.sh <server> <earlier server> [repository] [seconds] [rounds]}
BASE_BIN=${2:?usage: core_compare.sh <server> <earlier server> [repository] [seconds] [rounds]}
REPO=${3:-}
SECONDS_EACH=${4:-5}
ROUNDS=${5:-2}
for tool in wrk strace; do
    command -v $tool >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
CGIT=/usr/lib/cgit/cgit.cgi
HAVE_CGIT=1
if [ ! -x "$CGIT" ] || ! command -v lighttpd >/dev/null; then
    HAVE_CGIT=0
    echo "cgit or lighttpd is not installed: its column is left out" >&2
fi
HERE=$(cd "$(dirname "$0")" && pwd)
BIN=$NEW_BIN
. "$HERE/server.sh"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null

if [ -z "$REPO" ]; then
    REPO=$TMP/big.git
    "$HERE/make_big_repo.sh" "$REPO" 20000 3000 300 200 50 7 0 none 4134 >/dev/null
fi

# The blob, plain and 304 rows read the Makefile at the root.
git -C "$REPO" cat-file -e HEAD:Makefile 2>/dev/null ||
    { echo "$REPO has no Makefile at the root of HEAD; make one with make_big_repo.sh" >&2; exit 1; }

BIN=$NEW_BIN
NEW_PORT=$(start_server new --mirror "big,file://$REPO")
BIN=$BASE_BIN
BASE_PORT=$(start_server base --mirror "big,file://$REPO")
NEW_PID=$(cat "$TMP/new.pid")
BASE_PID=$(cat "$TMP/base.pid")
MIRROR=$(dirname "$(find "$TMP/base/mirrors" -maxdepth 3 -name HEAD -type f | head -1)")
[ -f "$MIRROR/HEAD" ] || { echo "no mirror under $TMP/base/mirrors" >&2; exit 1; }

# cgit under lighttpd, on the same mirror.
if [ "$HAVE_CGIT" = 1 ]; then
CGIT_PORT=$(freeport)
mkdir -p "$TMP/www"
cat >"$TMP/cgitrc" <<EOF
cache-size=0
virtual-root=/cgit/
repo.url=big
repo.path=$MIRROR
EOF
cat >"$TMP/lighttpd.conf" <<EOF
server.document-root = "$TMP/www"
server.bind = "127.0.0.1"
server.port = $CGIT_PORT
server.modules = ("mod_alias", "mod_cgi", "mod_setenv")
server.errorlog = "$TMP/lighttpd.err"
alias.url = ("/cgit" => "$CGIT")
cgi.assign = ("cgit.cgi" => "")
setenv.add-environment = ("CGIT_CONFIG" => "$TMP/cgitrc")
EOF
lighttpd -D -f "$TMP/lighttpd.conf" &
echo $! >"$TMP/lighttpd.pid"
i=0
until curl -sf -o /dev/null "http://127.0.0.1:$CGIT_PORT/cgit/big/plain/Makefile"; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "cgit does not answer" >&2; cat "$TMP/lighttpd.err" >&2; exit 1; }
    sleep 0.1
done
fi

# Each server's own ETag of the blob page: it names the build, so the two
# servers' differ once their commits do.
etag_of() {
    tag=$(curl -s -D - -o /dev/null "http://127.0.0.1:$1/big/tree/-/Makefile" | tr -d '\r' |
        awk -F': ' 'tolower($1) == "etag" {print $2}')
    [ -n "$tag" ] || { echo "the blob page on port $1 gave no ETag" >&2; exit 1; }
    status304=$(curl -s -o /dev/null -w '%{http_code}' -H "if-none-match: $tag" "http://127.0.0.1:$1/big/tree/-/Makefile")
    [ "$status304" = 304 ] || { echo "no 304 for the blob page's own ETag on port $1 (got $status304)" >&2; exit 1; }
    echo "$tag"
}
NEW_ETAG=$(etag_of "$NEW_PORT")
BASE_ETAG=$(etag_of "$BASE_PORT")
# own_header HEADER ETAG: HEADER with the placeholder ETAG put in.
own_header() { echo "$1" | sed "s|@ETAG@|$2|"; }

rps() {
    conns=$1
    shift
    threads=$conns
    [ "$threads" -gt 4 ] && threads=4
    # An answer other than 2xx or 3xx, where the page is no 404, would be
    # measuring an error page.
    wrk -t"$threads" -c"$conns" -d"${SECONDS_EACH}s" "$@" |
        awk -v page="$name" '/^Requests\/sec:/ {print $2}
            /Non-2xx/ && page !~ /^404/ {print page ": " $0 > "/dev/stderr"}'
}
# rps_cpu PID CONNS [wrk arguments...]: as rps, followed by the server's CPU
# time per answer in microseconds (its own and its children's), which a
# busy machine sways much less than the rate.
rps_cpu() {
    pid=$1
    shift
    conns=$1
    shift
    threads=$conns
    [ "$threads" -gt 4 ] && threads=4
    c0=$(cpu_ms "$pid")
    out=$(wrk -t"$threads" -c"$conns" -d"${SECONDS_EACH}s" "$@")
    c1=$(cpu_ms "$pid")
    echo "$out" | awk -v page="$name" '/Non-2xx/ && page !~ /^404/ {print page ": " $0 > "/dev/stderr"}'
    echo "$out" | awk -v c="$((c1 - c0))" '/requests in/ {n = $1} /^Requests\/sec:/ {r = $2}
        END {printf "%s:%.1f\n", r, (n > 0 ? c * 1000 / n : 0)}'
}
best() { tr ' ' '\n' | grep -v '^$' | sort -n | tail -1; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {if (NR) print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# page  path-on-the-server  path-on-cgit (- when cgit has no such page)  a request header
# (wrk takes a header only as "name: value", with the space)
# Requests/s are the best of the rounds; CPU µs per answer the median. The
# two servers take turns, the one that goes first changing every round, so
# that a load that comes and goes weighs on both alike.
printf '%-10s %5s %12s %12s %12s %9s %9s %10s %10s\n' page conns earlier now cgit now/earl now/cgit \
    "cpu-earl" "cpu-now"
while IFS='|' read -r name path cgitpath header; do
    for conns in 1 8; do
        b="" n="" c="" bc="" nc=""
        r=0
        while [ $r -lt "$ROUNDS" ]; do
            r=$((r + 1))
            for who in $(if [ $((r % 2)) = 1 ]; then echo base new; else echo new base; fi); do
                if [ "$who" = base ]; then
                    h=$(own_header "$header" "$BASE_ETAG")
                    got=$(rps_cpu "$BASE_PID" $conns ${h:+-H "$h"} "http://127.0.0.1:$BASE_PORT$path")
                    b="$b ${got%%:*}"
                    bc="$bc ${got#*:}"
                else
                    h=$(own_header "$header" "$NEW_ETAG")
                    got=$(rps_cpu "$NEW_PID" $conns ${h:+-H "$h"} "http://127.0.0.1:$NEW_PORT$path")
                    n="$n ${got%%:*}"
                    nc="$nc ${got#*:}"
                fi
            done
            [ "$cgitpath" = - ] || [ "$HAVE_CGIT" = 0 ] || c="$c $(rps $conns "http://127.0.0.1:$CGIT_PORT$cgitpath")"
        done
        b=$(echo $b | best)
        n=$(echo $n | best)
        c=$(echo $c | best)
        printf '%-10s %5s %12s %12s %12s %9s %9s %10s %10s\n' "$name" "$conns" "$b" "$n" "${c:--}" \
            "$(echo "$n $b" | awk '{printf "%.2f", $1 / $2}')" \
            "$(if [ -n "$c" ]; then echo "$n $c" | awk '{printf "%.2f", $1 / $2}'; else echo -; fi)" \
            "$(echo $bc | median)" "$(echo $nc | median)"
    done
done <<EOF
robots|/robots.txt|-|
304|/big/tree/-/Makefile|-|if-none-match: @ETAG@
404-repo|/big/no-such-page|-|
blob|/big/tree/-/Makefile|/cgit/big/tree/Makefile|
plain|/big/plain/-/Makefile|/cgit/big/plain/Makefile|
log|/big/log/|/cgit/big/log/|
EOF

# System calls of one request, the server warmed by one of each first.
count_calls() {
    pid=$1
    path=$2
    shift 2
    curl -s -o /dev/null "$@" "http://127.0.0.1:$(cat "$TMP/port.$pid")$path"
    strace -f -c -e trace=mmap,munmap,openat,getrandom -o "$TMP/strace.out" -p "$pid" 2>/dev/null &
    spid=$!
    # strace says nothing when it has attached; a request it misses would
    # show as no calls at all, so wait until its attach shows in /proc.
    i=0
    until grep -q "TracerPid:[[:space:]]*$spid" /proc/"$pid"/status 2>/dev/null; do
        i=$((i + 1))
        [ $i -lt 200 ] || break
        sleep 0.05
    done
    curl -s -o /dev/null "$@" "http://127.0.0.1:$(cat "$TMP/port.$pid")$path"
    kill -INT "$spid"
    wait "$spid" 2>/dev/null || true
    for call in mmap munmap openat getrandom; do
        awk -v c="$call" '$NF == c {print ($4 ~ /^[0-9]+$/ ? $4 : $3)}' "$TMP/strace.out" | head -1 | grep . || echo 0
    done | paste -sd' '
}
echo "$NEW_PORT" >"$TMP/port.$NEW_PID"
echo "$BASE_PORT" >"$TMP/port.$BASE_PID"
echo
echo "system calls of one request (mmap munmap openat getrandom):"
for page in "robots|/robots.txt" "304|/big/tree/-/Makefile|if-none-match: @ETAG@" "404-repo|/big/no-such-page" \
    "blob|/big/tree/-/Makefile" "plain|/big/plain/-/Makefile" "tree-root|/big/tree/-/"; do
    name=${page%%|*}
    rest=${page#*|}
    path=${rest%%|*}
    header=""
    [ "$rest" != "$path" ] && header=${rest#*|}
    if [ -n "$header" ]; then
        b=$(count_calls "$BASE_PID" "$path" -H "$(own_header "$header" "$BASE_ETAG")")
        n=$(count_calls "$NEW_PID" "$path" -H "$(own_header "$header" "$NEW_ETAG")")
    else
        b=$(count_calls "$BASE_PID" "$path")
        n=$(count_calls "$NEW_PID" "$path")
    fi
    printf '%-10s earlier: %-28s now: %s\n' "$name" "$b" "$n"
done

# Memory while [n] tree-root requests run at once: the most RssAnon seen,
# sampled as fast as the shell can, less what the idle server held, and the
# most VmRSS (pack pages included).
peak_mem() {
    pid=$1
    port=$2
    n=$3
    idle=$(awk '/^RssAnon:/ {print $2}' /proc/"$pid"/status)
    cpids=""
    i=0
    while [ $i -lt "$n" ]; do
        curl -s -o /dev/null "http://127.0.0.1:$port/big/tree/-/" &
        cpids="$cpids $!"
        i=$((i + 1))
    done
    peak=$idle
    rss=0
    while [ -n "$(for c in $cpids; do kill -0 "$c" 2>/dev/null && echo up; done)" ]; do
        v=$(awk '/^RssAnon:/ {print $2}' /proc/"$pid"/status)
        r=$(awk '/^VmRSS:/ {print $2}' /proc/"$pid"/status)
        [ "$v" -gt "$peak" ] && peak=$v
        [ "$r" -gt "$rss" ] && rss=$r
    done
    for c in $cpids; do wait "$c" || true; done
    echo "$idle $peak $rss" |
        awk '{printf "anonymous: idle %d MB, peak %d MB, requests %d MB; all resident at peak %d MB", $1 / 1024, $2 / 1024, ($2 - $1) / 1024, $3 / 1024}'
}
for n in 1 8; do
    echo
    echo "memory of $n tree-root request(s) at once (after a first visit):"
    echo "earlier: $(peak_mem "$BASE_PID" "$BASE_PORT" $n)"
    echo "now:     $(peak_mem "$NEW_PID" "$NEW_PORT" $n)"
done
[ "$HAVE_CGIT" = 0 ] || kill "$(cat "$TMP/lighttpd.pid")" 2>/dev/null || true
