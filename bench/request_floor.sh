#!/bin/sh
# What the cheapest answers about a repository cost the server, for up to
# three builds in one run: a conditional GET answered "not modified" (304),
# a 404 inside a repository, the blob, plain and log pages. Each build
# serves its own mirror of one repository; the builds take turns in every
# round, in an order that moves each round, so that a busy machine weighs
# on all alike. Reported per page and number of connections: the server's
# CPU time per answer in microseconds (its user and system time over the
# answers of the round) and its requests per second, the medians of the
# rounds, with the machine's load beside them.
#
# Then what the system calls behind one request's folder cost here, each
# the CPU time of one call in a loop of many: opening a repository folder
# by its name under the mirrors' folder and closing it again (what a
# request whose folder is not kept open pays), a stat of the folder, and
# getppid, the cheapest call there is, as the floor.
#
#   bench/request_floor.sh <build> [<build>...] [-- repository]
#
# Each <build> is a server executable or a build directory. Without a
# repository one is made by make_big_repo.sh (20,000 commits, 500 root
# entries, 3,000 tags, a 4,134-line Makefile). SECONDS_EACH (4) and ROUNDS
# (3) set the length; SERVER_CPUS and LOAD_CPUS the cores (server.sh).
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
BUILDS=""
REPO_ARG=""
while [ $# -gt 0 ]; do
    if [ "$1" = -- ]; then
        REPO_ARG=${2:-}
        break
    fi
    BUILDS="$BUILDS $1"
    shift
done
[ -n "$BUILDS" ] || { echo "usage: request_floor.sh <build> [<build>...] [-- repository]" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
BIN=/bin/true
. "$HERE/server.sh"
SECONDS_EACH=${SECONDS_EACH:-4}
ROUNDS=${ROUNDS:-3}

REPO=$REPO_ARG
if [ -z "$REPO" ]; then
    REPO=$TMP/big.git
    "$HERE/make_big_repo.sh" "$REPO" 20000 3000 300 200 50 7 0 none 4134 >/dev/null
fi
git -C "$REPO" cat-file -e HEAD:Makefile 2>/dev/null ||
    { echo "$REPO has no Makefile at the root of HEAD; make one with make_big_repo.sh" >&2; exit 1; }

# Each build on its own data and its own clone of the repository.
# (start_server and wait_served count with `i` of their own.)
COUNT=0
NAMES=""
for b in $BUILDS; do
    COUNT=$((COUNT + 1))
    s=s$COUNT
    server_bin "$b"
    start_server "$s" --mirror "big,file://$REPO" >"$TMP/$s.port"
    wait_served "$(cat "$TMP/$s.port")" /big/tree/-/Makefile
    tag=$(curl -s -D - -o /dev/null "http://127.0.0.1:$(cat "$TMP/$s.port")/big/tree/-/Makefile" | tr -d '\r' |
        awk -F': ' 'tolower($1) == "etag" {print $2}')
    [ -n "$tag" ] || { echo "$b gave the blob page no ETag" >&2; exit 1; }
    echo "$tag" >"$TMP/$s.etag"
    echo "$s: $BIN" >&2
    NAMES="$NAMES $s"
done

# measure SERVER CONNS PATH [HEADER]: one wrk run; appends "rps cpu_us".
measure() {
    s=$1
    conns=$2
    path=$3
    header=${4:-}
    pid=$(cat "$TMP/$s.pid")
    port=$(cat "$TMP/$s.port")
    threads=$conns
    [ "$threads" -gt 2 ] && threads=2
    c0=$(cpu_ms "$pid")
    out=$($ON_LOAD wrk -t"$threads" -c"$conns" -d"${SECONDS_EACH}s" ${header:+-H "$header"} "http://127.0.0.1:$port$path")
    c1=$(cpu_ms "$pid")
    echo "$out" | awk -v c="$((c1 - c0))" '/requests in/ {n = $1} /^Requests\/sec:/ {r = $2}
        END {if (n > 0) printf "%s %.1f\n", r, c * 1000 / n}'
}

printf '%-9s %5s' page conns
for s in $NAMES; do printf ' %14s %9s' "$s-cpu-us" "$s-rps"; done
printf '   %s\n' "load (1, 5, 15 min)"
while IFS='|' read -r page path wants; do
    for conns in 1 8; do
        r=0
        while [ $r -lt "$ROUNDS" ]; do
            # The order turns by one each round.
            k=0
            while [ $k -lt "$COUNT" ]; do
                n=$(((r + k) % COUNT + 1))
                header=""
                [ "$wants" = etag ] && header="if-none-match: $(cat "$TMP/s$n.etag")"
                measure "s$n" "$conns" "$path" "$header" >>"$TMP/$page.$conns.s$n"
                k=$((k + 1))
            done
            r=$((r + 1))
        done
        printf '%-9s %5s' "$page" "$conns"
        for s in $NAMES; do
            printf ' %14s %9s' "$(cut -d' ' -f2 "$TMP/$page.$conns.$s" | median_of)" \
                "$(cut -d' ' -f1 "$TMP/$page.$conns.$s" | median_of)"
        done
        printf '   %s\n' "$(loadavg)"
    done
done <<EOF
304|/big/tree/-/Makefile|etag
404-repo|/big/no-such-page|
blob|/big/tree/-/Makefile|
plain|/big/plain/-/Makefile|
log|/big/log/|
EOF

# One call's CPU time, in a loop on a server core, the folder being one
# build's mirror.
MIRRORS=$TMP/s1/mirrors
FOLDER=$(cd "$MIRRORS" && ls -d ./*.git | head -1)
echo
echo "one call, CPU microseconds (load $(loadavg)):"
$ON_ONE python3 -I -S - "$MIRRORS" "${FOLDER#./}" <<'PY'
import os, resource, sys
base = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
name = sys.argv[2]
N = 200000
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
def per_call(f):
    best = None
    for _ in range(3):
        c0 = cpu()
        for _ in range(N):
            f()
        t = (cpu() - c0) * 1e6 / N
        best = t if best is None else min(best, t)
    return best
flags = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
floor = per_call(os.getppid)
opened = per_call(lambda: os.close(os.open(name, flags, dir_fd=base)))
stat = per_call(lambda: os.stat(name, dir_fd=base))
print("getppid (the floor, with the interpreter's own cost): %.2f" % floor)
print("open and close the repository folder: %.2f (%.2f past the floor)" % (opened, opened - floor))
print("stat of the folder: %.2f (%.2f past the floor)" % (stat, stat - floor))
PY
