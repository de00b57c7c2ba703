#!/bin/sh
# Two servers A and B on one data directory, as two machines would run them:
# what a change made through A costs B, which only follows it.
#
# For each count of owned repositories (rows written straight into SQLite by
# owned_seed.py) and each build, one pair A and B is started on its own copy
# of the data, once, and kept for every round. A round measures, for each
# build in turn, B's rate on a repository's home page (wrk) with no writes,
# under a loop of settings saves through A, and under a loop of pushes
# through A that move a default branch; the figures are the medians of the
# rounds. Beside the rates, per window:
#
#   - A's CPU per save and per push: its own, and with its children's (git's
#     receive-pack, which A runs and waits for);
#   - the updates B made of its map, and the wall time of one, from its
#     "map updated" lines (the time its requests that noticed the change
#     wait for it).
#
# Then B's own CPU per change it follows, without the load (probe below),
# and A's own per write: saves, pushes, renames and new repositories.
# WINDOW_MODES (default "none saves pushes") names the windows measured, ""
# for none; PROBE_MODES (default "same saves side pushes renames creations")
# the probes.
#
# With PERF_DIR set, B is recorded by perf (with call graphs) during the
# probes of the last round, into PERF_DIR/<count>-<build>-<mode>.data.
#
# B, the load and A with its write loop run on separate cores, so that none
# of them takes another's (A_CPUS, LOAD_CPUS, B_CPUS; by default 6-7, 4-5
# and 2-3).
#
#   bench/two_servers.sh <server> [<other server>] ["2000 20000"] [seconds] [rounds]
#
# Needs python3, sqlite3, wrk, curl and git.
set -eu
USAGE="usage: two_servers.sh <server> [<other server>] [counts] [seconds] [rounds]"
NEW_BIN=${1:?$USAGE}
OTHER_BIN=${2:-}
COUNTS=${3:-"2000 20000"}
SECONDS_EACH=${4:-5}
ROUNDS=${5:-5}
PROBES=${PROBES:-40}
WINDOW_MODES=${WINDOW_MODES-none saves pushes}
PROBE_MODES=${PROBE_MODES:-same saves side pushes renames creations}
A_CPUS=${A_CPUS:-6-7}
B_CPUS=${B_CPUS:-2-3}
LOAD_CPUS=${LOAD_CPUS:-4-5}
SERVER_CPUS=$B_CPUS
for tool in python3 sqlite3 wrk curl git taskset; do
    command -v $tool >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/server.sh"
ON_B="taskset -c $B_CPUS"
ON_LOAD="taskset -c $LOAD_CPUS"
server_bin "$NEW_BIN"
NEW_BIN=$BIN
BUILDS="new"
if [ -n "$OTHER_BIN" ]; then
    server_bin "$OTHER_BIN"
    OTHER_BIN=$BIN
    BUILDS="other new"
fi
bin_of() { if [ "$1" = new ]; then echo "$NEW_BIN"; else echo "$OTHER_BIN"; fi; }
SECRET=0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0
TICK_MS=$(awk -v hz="$(getconf CLK_TCK)" 'BEGIN { print 1000 / hz }')

# A bare repository with two commits, the folder of every owned repository,
# and a clone that pushes either commit as the default branch.
git init -q -b main "$TMP/work"
printf '# scale\n' >"$TMP/work/README.md"
git -C "$TMP/work" add README.md
git -C "$TMP/work" commit -q -m first
git clone -q --bare "$TMP/work" "$TMP/template.git"
git -C "$TMP/template.git" config http.receivepack true
git clone -q "$TMP/template.git" "$TMP/pusher"
BASE=$(git -C "$TMP/pusher" rev-parse HEAD)
printf 'alt\n' >"$TMP/pusher/alt.txt"
git -C "$TMP/pusher" add alt.txt
git -C "$TMP/pusher" commit -q -m alt
ALT=$(git -C "$TMP/pusher" rev-parse HEAD)

# start NAME CORES BIN DATA OWNED: BIN on CORES, its log in $TMP/NAME.log
# and its port in $TMP/NAME.port; waits for nothing (see started).
start() {
    port=$(freeport)
    mkdir -p "$TMP/$1.mirrors"
    env -u CI -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR HOME="$TMP" taskset -c "$2" "$3" \
        --port "$port" --datadir "$4" --mirrordir "$TMP/$1.mirrors" --owneddir "$5" --session-secret "$SECRET" \
        >"$TMP/$1.log" 2>&1 &
    echo $! >"$TMP/$1.pid"
    echo "$port" >"$TMP/$1.port"
}
# started NAME: waits (ten minutes at most) until NAME serves.
started() {
    i=0
    until grep -qs "started pool with" "$TMP/$1.log"; do
        i=$((i + 1))
        [ $i -lt 6000 ] || { echo "$1 did not start:" >&2; tail "$TMP/$1.log" >&2; exit 1; }
        kill -0 "$(cat "$TMP/$1.pid")" 2>/dev/null || { echo "$1 ended:" >&2; tail "$TMP/$1.log" >&2; exit 1; }
        sleep 0.1
    done
}
stop() {
    p=$(cat "$TMP/$1.pid")
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
    rm -f "$TMP/$1.pid"
}

# Of process PID, in milliseconds: its own CPU time, and its own with its
# waited-for children's.
own_ms() { awk -v t="$TICK_MS" '{ printf "%.0f", ($14 + $15) * t }' "/proc/$1/stat"; }
all_ms() { awk -v t="$TICK_MS" '{ printf "%.0f", ($14 + $15 + $16 + $17) * t }' "/proc/$1/stat"; }
stored_count() { sqlite3 -cmd ".timeout 5000" "$1" 'select "count" from "repositories_changes" where "id" = 1'; }
# updates LOG: the number of "map updated" lines in LOG and the sum of
# their milliseconds.
updates() { awk '/map updated:/ { n++; for (i = 1; i < NF; i++) if ($(i + 1) == "ms") s += $i } END { printf "%d %.3f\n", n, s }' "$1"; }

# The write loops, run on A's cores until $TMP/stop appears; each counts
# the writes A took in $TMP/writes.
save_loop() {
    i=0
    k=0
    while [ ! -f "$TMP/stop" ]; do
        i=$((i + 1))
        code=$(curl -s -o /dev/null -w '%{http_code}' -H "cookie: $COOKIE" -H "origin: http://127.0.0.1:$1" \
            --data "name=r1&description=d$i&access_readme=public&access_git_webui=public&access_git_proto=public&access_git_proto_push=public" \
            "http://127.0.0.1:$1/r1/settings")
        [ "$code" != 303 ] || { k=$((k + 1)); echo "$k" >"$TMP/writes"; }
    done
}
# push_to BUILD PORT: moves r7's default branch of BUILD to the other commit.
push_to() {
    if [ "$(cat "$TMP/side-$1" 2>/dev/null)" = alt ]; then to=base; else to=alt; fi
    if [ $to = alt ]; then id=$ALT; else id=$BASE; fi
    git -C "$TMP/pusher" push -q -f "http://127.0.0.1:$2/r7.git" "$id:refs/heads/main" 2>/dev/null || return 1
    echo $to >"$TMP/side-$1"
}
push_loop() {
    i=0
    while [ ! -f "$TMP/stop" ]; do
        ! push_to "$2" "$1" || { i=$((i + 1)); echo "$i" >"$TMP/writes"; }
    done
}

# window BUILD MODE: one wrk run on B of BUILD, with the write loop MODE
# (none, saves or pushes) through A; appends to $TMP/BUILD.MODE.* the rate,
# and the CPU figures the heading describes.
window() {
    a_pid=$(cat "$TMP/a-$1.pid")
    b_pid=$(cat "$TMP/b-$1.pid")
    a_port=$(cat "$TMP/a-$1.port")
    b_port=$(cat "$TMP/b-$1.port")
    db="$TMP/data-$1/morvane.kevra.db"
    echo 0 >"$TMP/writes"
    rm -f "$TMP/stop"
    c0=$(stored_count "$db")
    u0=$(updates "$TMP/b-$1.log")
    a0=$(own_ms "$a_pid")
    ac0=$(all_ms "$a_pid")
    loop=""
    if [ "$2" != none ]; then
        # The subshell moves itself onto A's cores before its first write.
        (
            taskset -pc "$A_CPUS" "$(sh -c 'echo $PPID')" >/dev/null
            if [ "$2" = saves ]; then save_loop "$a_port"; else push_loop "$a_port" "$1"; fi
        ) &
        loop=$!
    fi
    out=$($ON_LOAD wrk -t2 -c4 -d"${SECONDS_EACH}s" "http://127.0.0.1:$b_port/r5/")
    if [ -n "$loop" ]; then
        touch "$TMP/stop"
        wait "$loop"
    fi
    a1=$(own_ms "$a_pid")
    ac1=$(all_ms "$a_pid")
    c1=$(stored_count "$db")
    u1=$(updates "$TMP/b-$1.log")
    bad=$(echo "$out" | awk '/Non-2xx|Socket errors/ { printf "%s ", $0 }')
    [ -z "$bad" ] || echo "  ($1 $2: $bad)" >&2
    k="$TMP/$1.$2"
    echo "$out" | awk '/^Requests\/sec:/ { print $2 }' >>"$k.rps"
    [ "$2" != none ] || return 0
    writes=$(cat "$TMP/writes")
    echo "$writes $((c1 - c0))" >>"$k.writes"
    [ "$writes" = 0 ] || {
        awk -v a="$a0" -v b="$a1" -v w="$writes" 'BEGIN { printf "%.2f\n", (b - a) / w }' >>"$k.a_ms"
        awk -v a="$ac0" -v b="$ac1" -v w="$writes" 'BEGIN { printf "%.2f\n", (b - a) / w }' >>"$k.a_all_ms"
    }
    echo "$u0 $u1" | awk '{ if ($3 > $1) printf "%.3f\n", ($4 - $2) / ($3 - $1) }' >>"$k.update_ms"
    echo "$u0 $u1" | awk '{ print $3 - $1 }' >>"$k.updates"
}

# B's own cost of a change, without the load: PROBES times, a write through
# A and then one request to B, which follows the change first. The writes
# are saves that change the description ("saves"), saves that change
# nothing ("same"), pushes that move the default branch ("pushes") and
# pushes to another branch ("side"): the same work for A and the same time
# between B's requests, but only the first of each pair is a change B
# follows. B's CPU time is read from its threads' run times, to the
# nanosecond, and its "map updated" lines count the changes it followed.
# Appends "updates ms_per_probe" to $TMP/BUILD.MODE.probe.
b_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }'; }
save_as() {
    taskset -c "$A_CPUS" curl -s -o /dev/null -H "cookie: $COOKIE" -H "origin: http://127.0.0.1:$1" \
        --data "name=r1&description=$2&access_readme=public&access_git_webui=public&access_git_proto=public&access_git_proto_push=public" \
        "http://127.0.0.1:$1/r1/settings"
}
# rename_r3 PORT: renames r3 through A's settings form, there and back.
rename_r3() {
    if [ -f "$TMP/r3-moved" ]; then from=r3-moved; to=r3; rm -f "$TMP/r3-moved"; else from=r3; to=r3-moved; touch "$TMP/r3-moved"; fi
    taskset -c "$A_CPUS" curl -s -o /dev/null -H "cookie: $COOKIE" -H "origin: http://127.0.0.1:$1" \
        --data "name=$to&description=d&access_readme=public&access_git_webui=public&access_git_proto=public&access_git_proto_push=public" \
        "http://127.0.0.1:$1/$from/settings"
}
# create_as PORT NAME: a new repository through A's form.
create_as() {
    taskset -c "$A_CPUS" curl -s -o /dev/null -H "cookie: $ADMIN_COOKIE" -H "origin: http://127.0.0.1:$1" \
        --data "name=$2&description=made&access=public" "http://127.0.0.1:$1/-/new"
}
probe() {
    a_port=$(cat "$TMP/a-$1.port")
    a_pid=$(cat "$TMP/a-$1.pid")
    b_port=$(cat "$TMP/b-$1.port")
    b_pid=$(cat "$TMP/b-$1.pid")
    if [ "$2" = same ]; then
        save_as "$a_port" same
        curl -s -o /dev/null "http://127.0.0.1:$b_port/r5/"
    fi
    u0=$(updates "$TMP/b-$1.log")
    prof=""
    if [ -n "${PERF_DIR:-}" ] && [ "$r" = "$ROUNDS" ]; then
        $ON_LOAD perf record -q -F 4999 --call-graph dwarf -p "$b_pid" -o "$PERF_DIR/$n-$1-$2.data" >/dev/null 2>&1 &
        prof=$!
    fi
    t0=$(b_ns "$b_pid")
    a0=$(own_ms "$a_pid")
    i=0
    while [ $i -lt "$PROBES" ]; do
        i=$((i + 1))
        case $2 in
            saves) save_as "$a_port" "p$i" ;;
            same) save_as "$a_port" same ;;
            pushes) (taskset -pc "$A_CPUS" "$(sh -c 'echo $PPID')" >/dev/null; push_to "$1" "$a_port") || true ;;
            side)
                if [ $((i % 2)) = 1 ]; then id=$ALT; else id=$BASE; fi
                taskset -c "$A_CPUS" git -C "$TMP/pusher" push -q -f "http://127.0.0.1:$a_port/r7.git" \
                    "$id:refs/heads/side" 2>/dev/null || true ;;
            renames) rename_r3 "$a_port" ;;
            creations) create_as "$a_port" "made-$1-$r-$i" ;;
        esac
        $ON_LOAD curl -s -o /dev/null "http://127.0.0.1:$b_port/r5/"
    done
    t1=$(b_ns "$b_pid")
    a1=$(own_ms "$a_pid")
    awk -v a="$a0" -v b="$a1" -v p="$PROBES" 'BEGIN { printf "%.2f\n", (b - a) / p }' >>"$TMP/$1.$2.a_probe"
    [ -z "$prof" ] || { kill -INT "$prof"; wait "$prof" || true; }
    u1=$(updates "$TMP/b-$1.log")
    echo "${u0% *} ${u1% *} $t0 $t1" | awk -v p="$PROBES" '{ printf "%d %.4f\n", $2 - $1, ($4 - $3) / 1e6 / p }' \
        >>"$TMP/$1.$2.probe"
}

med() { median_of <"$1" 2>/dev/null || echo -; }
spread() { median_spread <"$1" 2>/dev/null || echo -; }

echo "load: $(loadavg); B on $B_CPUS, wrk on $LOAD_CPUS, A and its write loop on $A_CPUS;" \
    "$ROUNDS rounds of ${SECONDS_EACH}s windows"
for n in $COUNTS; do
    rm -rf "$TMP/seed" "$TMP/owned" "$TMP"/data-* "$TMP"/owned-* "$TMP"/*.rps "$TMP"/*.writes "$TMP"/*_ms \
        "$TMP"/*.updates \
        "$TMP"/*.probe "$TMP"/*.a_probe "$TMP"/*.per "$TMP"/side-* "$TMP/r3-moved"
    mkdir -p "$TMP/seed" "$TMP/owned"
    start seed "$B_CPUS" "$NEW_BIN" "$TMP/seed" "$TMP/owned"
    started seed
    stop seed
    python3 "$HERE/owned_seed.py" "$TMP/seed/morvane.kevra.db" "$TMP/owned" "$n" "$TMP/template.git" "$SECRET" \
        "$TMP/cookie"
    COOKIE=$(cat "$TMP/cookie")
    ADMIN_COOKIE=$(cat "$TMP/cookie.admin")
    t0=$(date +%s)
    for build in $BUILDS; do
        cp -a "$TMP/seed" "$TMP/data-$build"
        # Links to the seed's files: a push writes new files and renames
        # them into place, never into a linked one.
        cp -al "$TMP/owned" "$TMP/owned-$build"
        start "a-$build" "$A_CPUS" "$(bin_of $build)" "$TMP/data-$build" "$TMP/owned-$build"
        start "b-$build" "$B_CPUS" "$(bin_of $build)" "$TMP/data-$build" "$TMP/owned-$build"
    done
    for build in $BUILDS; do started "a-$build"; started "b-$build"; done
    echo
    echo "$n repositories: servers up in $(($(date +%s) - t0)) s; load $(loadavg)"
    for build in $BUILDS; do
        curl -s -o /dev/null "http://127.0.0.1:$(cat "$TMP/b-$build.port")/r5/"
    done
    r=0
    while [ $r -lt "$ROUNDS" ]; do
        r=$((r + 1))
        for build in $BUILDS; do
            for mode in $WINDOW_MODES; do window "$build" "$mode"; done
        done
    done
    r=0
    while [ $r -lt "$ROUNDS" ]; do
        r=$((r + 1))
        for build in $BUILDS; do
            for mode in $PROBE_MODES; do probe "$build" "$mode"; done
        done
    done
    [ -z "$WINDOW_MODES" ] || echo "B's rate on /r5/ (requests/s, medians of $ROUNDS rounds, with their spread), load $(loadavg):"
    [ -z "$WINDOW_MODES" ] || for build in $BUILDS; do
        none=$(med "$TMP/$build.none.rps")
        saves=$(med "$TMP/$build.saves.rps")
        pushes=$(med "$TMP/$build.pushes.rps")
        echo "  $build ($(bin_of $build)):"
        echo "    no writes $(spread "$TMP/$build.none.rps")"
        echo "    saves     $(spread "$TMP/$build.saves.rps")  ratio $(ratio "$saves" "$none")"
        echo "    pushes    $(spread "$TMP/$build.pushes.rps")  ratio $(ratio "$pushes" "$none")"
        for mode in saves pushes; do
            k="$TMP/$build.$mode"
            w=$(awk '{ w += $1; c += $2 } END { printf "%d writes, %d changes stored", w, c }' "$k.writes")
            echo "    $mode: $w, B made $(awk '{ s += $1 } END { print s }' "$k.updates") updates;" \
                "A per write $(med "$k.a_ms") ms own, $(med "$k.a_all_ms") ms with git;" \
                "B's update of its map $(med "$k.update_ms") ms"
        done
    done
    echo "B's CPU per change it follows, alone: $PROBES writes through A, each followed by one request to B;" \
        "per write, less that of writes that change nothing (medians of $ROUNDS rounds):"
    for build in $BUILDS; do
        for pair in "saves same" "pushes side" "renames same" "creations same"; do
            set -- $pair
            [ -f "$TMP/$build.$1.probe" ] && [ -f "$TMP/$build.$2.probe" ] || continue
            base=$(awk '{ print $2 }' "$TMP/$build.$2.probe" | median_of)
            awk -v b="$base" '{ printf "%.4f\n", $2 - b }' "$TMP/$build.$1.probe" >"$TMP/$build.$1.per"
            echo "  $build $1: $(spread "$TMP/$build.$1.per") ms;" \
                "B followed $(awk '{ s += $1 } END { print s }' "$TMP/$build.$1.probe") changes in" \
                "$((PROBES * ROUNDS)) writes, $(awk '{ s += $1 } END { print s }' "$TMP/$build.$2.probe") in as many $2;" \
                "B per $2 write and request $base ms"
        done
    done
    echo "A's own CPU per write, alone (ms, medians of $ROUNDS rounds of $PROBES writes):"
    for build in $BUILDS; do
        line="  $build:"
        for mode in $PROBE_MODES; do line="$line $mode $(spread "$TMP/$build.$mode.a_probe")"; done
        echo "$line"
    done
    for build in $BUILDS; do stop "a-$build"; stop "b-$build"; done
done
echo "load: $(loadavg)"
