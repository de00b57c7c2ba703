#!/bin/sh
# The repository map at scale, an earlier build beside this one in one run.
# Owned repositories are made by the thousand (rows written straight into
# the database, folders linked from one bare repository made by git), and
# for each count and each build:
#
#   - start-up: from the start to "started pool with", the median of
#     ROUNDS starts (the builds taking turns), and the descriptors the
#     server holds then;
#   - one rebuild: the first request after a stored change (a description
#     written by sqlite3, as another server would), against a request with
#     no change, the median of UPDATES changes;
#   - the front page and the owner's page (counts of 5,000 and more): the
#     server's CPU time per anonymous view of "/" and of "/~owner", whose
#     user owns every repository, over VIEWS views;
#   - a creation and a rename: the server's own CPU time (its threads' run
#     time, git's children left out) per new repository made through the
#     form at /-/new, and per rename of one repository through its settings
#     (there and back), the median of WRITES writes of each.
#
# Two servers on one data directory are measured by two_servers.sh.
#
#   bench/map_scale.sh <server> <earlier server> ["2000 5000 20000"] [views]
#
# MID=<server> adds a third build to the first part, between the two (say,
# the one before a change, beside an older one).
#
# Needs python3, sqlite3 and curl.
set -eu
NEW_BIN=${1:?usage: map_scale.sh <server> <earlier server> [counts] [views]}
OLD_BIN=${2:?usage: map_scale.sh <server> <earlier server> [counts] [views]}
COUNTS=${3:-"2000 5000 20000"}
VIEWS=${4:-10}
WRITES=${WRITES:-20}
UPDATES=${UPDATES:-5}
ROUNDS=${ROUNDS:-1}
for tool in python3 sqlite3 curl; do
    command -v $tool >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
HERE=$(cd "$(dirname "$0")" && pwd)
BIN=$NEW_BIN
. "$HERE/server.sh"
server_bin "$NEW_BIN"
NEW_BIN=$BIN
server_bin "$OLD_BIN"
OLD_BIN=$BIN
BUILDS="old new"
if [ -n "${MID:-}" ]; then
    server_bin "$MID"
    MID_BIN=$BIN
    BUILDS="old mid new"
fi
SECRET=0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0

# One bare repository with two commits, linked into every owned folder.
git init -q -b main "$TMP/work"
printf '# scale\n' >"$TMP/work/README.md"
git -C "$TMP/work" add README.md
git -C "$TMP/work" commit -q -m first
printf 'more\n' >"$TMP/work/more.txt"
git -C "$TMP/work" add more.txt
git -C "$TMP/work" commit -q -m second
git clone -q --bare "$TMP/work" "$TMP/template.git"
git -C "$TMP/template.git" config http.receivepack true

# run_server BIN NAME DATA OWNED: starts BIN on DATA and OWNED with its log
# in $TMP/NAME.log; sets PORT, PID and STARTUP_MS.
run_server() {
    PORT=$(freeport)
    mkdir -p "$TMP/$2.mirrors"
    t0=$(date +%s%N)
    env -u CI -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR HOME="$TMP" $ON_SERVER "$1" --port "$PORT" \
        --datadir "$3" --mirrordir "$TMP/$2.mirrors" --owneddir "$4" --session-secret "$SECRET" \
        >"$TMP/$2.log" 2>&1 &
    PID=$!
    echo $PID >"$TMP/$2.pid"
    i=0
    until grep -qs "started pool with" "$TMP/$2.log"; do
        i=$((i + 1))
        [ $i -lt 30000 ] || { echo "server did not start:" >&2; cat "$TMP/$2.log" >&2; exit 1; }
        sleep 0.01
    done
    STARTUP_MS=$(( ($(date +%s%N) - t0) / 1000000 ))
}
# The pid file goes with the server: the clean-up at exit kills what the
# files name, and a number left there may since name another process.
stop_server() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    for f in "$TMP"/*.pid; do
        [ "$(cat "$f" 2>/dev/null)" != "$1" ] || rm -f "$f"
    done
}

# seed DATA OWNED N: the database of DATA made by a start of the server,
# then N owned repositories of user 2 ("r0" ... ), all public, pushes open,
# and a session of user 2 whose cookie goes to $TMP/cookie.
seed() {
    mkdir -p "$1" "$2"
    run_server "$NEW_BIN" seed "$1" "$2"
    stop_server "$PID"
    python3 "$HERE/owned_seed.py" "$1/morvane.kevra.db" "$2" "$3" "$TMP/template.git" "$SECRET" "$TMP/cookie"
}

fds() { ls "/proc/$1/fd" | wc -l; }
# A request bounded at a minute: a server out of descriptors answers nothing
# (an earlier build at 20,000 repositories under a limit of 20,000), and its
# row then reads "none" rather than the run hanging.
req_ms() {
    curl -s -o /dev/null --max-time 60 -w '%{http_code} %{time_total}\n' "http://127.0.0.1:$1$2" |
        awk '{ if ($1 == "000") print "none"; else printf "%.2f\n", $2 * 1000 }'
}
# view_cpu_ms PORT PID PATH: the server's CPU time per anonymous view of
# PATH, over VIEWS views after a first one.
view_cpu_ms() {
    curl -s -o /dev/null --max-time 60 "http://127.0.0.1:$1$3" || true
    c0=$(own_ticks "$2")
    v=0
    while [ $v -lt "$VIEWS" ]; do
        curl -s -o /dev/null --max-time 60 "http://127.0.0.1:$1$3" || true
        v=$((v + 1))
    done
    awk -v a="$c0" -v b="$(own_ticks "$2")" -v t="$TICK_MS" -v v="$VIEWS" 'BEGIN { printf "%.1f", (b - a) * t / v }'
}
median() { sort -n | awk '{ a[NR] = $1 } END { if (NR % 2) print a[(NR + 1) / 2]; else printf "%.2f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
# The run time of process PID's threads so far, in nanoseconds.
run_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }'; }
# write_cpu_ms PORT PID KIND: the median of WRITES writes of KIND through
# the forms, the server's own CPU per write: "create" makes made-<k>,
# "rename" moves r3 to r3-moved and back. A write that does not answer 303
# counts as none.
write_cpu_ms() {
    k=0
    out=""
    while [ $k -lt "$WRITES" ]; do
        k=$((k + 1))
        t0=$(run_ns "$2")
        if [ "$3" = create ]; then
            code=$($ON_LOAD curl -s -o /dev/null -w '%{http_code}' --max-time 60 -H "cookie: $(cat "$TMP/cookie.admin")" \
                -H "origin: http://127.0.0.1:$1" --data "name=made-$k&description=made&access=public" \
                "http://127.0.0.1:$1/-/new")
        else
            if [ $((k % 2)) = 1 ]; then from=r3; to=r3-moved; else from=r3-moved; to=r3; fi
            code=$($ON_LOAD curl -s -o /dev/null -w '%{http_code}' --max-time 60 -H "cookie: $(cat "$TMP/cookie")" \
                -H "origin: http://127.0.0.1:$1" \
                --data "name=$to&description=d&access_readme=public&access_git_webui=public&access_git_proto=public&access_git_proto_push=public" \
                "http://127.0.0.1:$1/$from/settings")
        fi
        t1=$(run_ns "$2")
        [ "$code" = 303 ] && out="$out $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e6 }')"
    done
    got=$(echo "$out" | tr ' ' '\n' | grep . | median)
    echo "${got:-none}"
}

echo "load: $(loadavg); servers on ${SERVER_CPUS:-any} cores, load on ${LOAD_CPUS:-any}"
printf '%-8s %-8s %12s %8s %18s %18s %16s %16s %14s %14s\n' repos build start-up_ms fds change+req_ms plain_req_ms \
    front_cpu_ms owner_cpu_ms create_cpu_ms rename_cpu_ms
FIRST=""
for n in $COUNTS; do
    [ -n "$FIRST" ] || FIRST=$n
    seed "$TMP/seed$n" "$TMP/owned$n" "$n"
    rm -f "$TMP"/starts-*
    round=0
    while [ $round -lt "$ROUNDS" ]; do
    round=$((round + 1))
    for build in $BUILDS; do
        case $build in old) B=$OLD_BIN ;; mid) B=$MID_BIN ;; *) B=$NEW_BIN ;; esac
        rm -rf "$TMP/data-$build"
        cp -a "$TMP/seed$n" "$TMP/data-$build"
        run_server "$B" "$build$n" "$TMP/data-$build" "$TMP/owned$n"
        echo "$STARTUP_MS" >>"$TMP/starts-$build"
        # The earlier rounds time the start alone.
        if [ $round -lt "$ROUNDS" ]; then
            stop_server "$PID"
            continue
        fi
        start=$(median <"$TMP/starts-$build")
        held=$(fds "$PID")
        req_ms "$PORT" /robots.txt >/dev/null
        changed=""
        plain=""
        k=0
        while [ $k -lt "$UPDATES" ]; do
            k=$((k + 1))
            sqlite3 -cmd ".timeout 5000" "$TMP/data-$build/morvane.kevra.db" \
                "update repositories set description = 'changed $k' where id = $((k * 7))"
            got=$(req_ms "$PORT" /robots.txt)
            changed="$changed $got"
            # A server that answers nothing is not asked again.
            [ "$got" != none ] || break
            plain="$plain $(req_ms "$PORT" /robots.txt)"
        done
        changed=$(echo "$changed" | tr ' ' '\n' | grep -v none | grep . | median)
        plain=$(echo "$plain" | tr ' ' '\n' | grep -v none | grep . | median)
        [ -n "$changed" ] || changed=none
        [ -n "$plain" ] || plain=none
        front=-
        owner=-
        if [ "$n" -ge 5000 ] && [ "$plain" != none ]; then
            front=$(view_cpu_ms "$PORT" "$PID" /)
            owner=$(view_cpu_ms "$PORT" "$PID" /~owner)
        fi
        create=-
        rename=-
        if [ "$plain" != none ]; then
            create=$(write_cpu_ms "$PORT" "$PID" create)
            rename=$(write_cpu_ms "$PORT" "$PID" rename)
        fi
        printf '%-8s %-8s %12s %8s %18s %18s %16s %16s %14s %14s\n' "$n" "$build" "$start" "$held" "$changed" "$plain" \
            "$front" "$owner" "$create" "$rename"
        grep -h "map built whole\|map updated" "$TMP/$build$n.log" | tail -2 | sed 's/^/    /'
        accepts=$(grep -c "server.accept: EMFILE" "$TMP/$build$n.log" || true)
        [ "$accepts" = 0 ] || echo "    $accepts lines 'server.accept: EMFILE' in its log"
        stop_server "$PID"
    done
    done
    [ "$n" = "$FIRST" ] || rm -rf "$TMP/seed$n" "$TMP/owned$n"
done

echo "load: $(loadavg)"
