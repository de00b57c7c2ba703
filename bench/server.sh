# server.sh: what the load scripts share, sourced first: Git's environment,
# the server measured (server_bin), a temporary directory TMP removed at exit
# with every process in PIDS, a free port on 127.0.0.1, and the server
# started there on its own directories;
# the cores each side runs on, one repository given to every contender with
# the same commit-graph, and the medians that the comparisons report.
#
# Cores: the servers (ours, lighttpd with its cgit children, the git
# commands timed as the floor) run on SERVER_CPUS and the load generators
# (wrk, curl) on LOAD_CPUS, as taskset lists; by default the upper and the
# lower half of the machine's cores. On a shared machine a figure means
# little without the load beside it: every report line carries `loadavg`.

# Git as every script runs it: no user or system configuration, no prompt,
# one identity for the commits a fixture makes.
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_TERMINAL_PROMPT=0
export GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.org GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.org

# server_bin TARGET: BIN, the server measured: TARGET itself, or the one in
# the build directory TARGET; a script without one stops here.
server_bin() {
    if [ -f "$1" ]; then BIN=$1; else BIN="$1/morvane.kevra"; fi
    [ -x "$BIN" ] || { echo "no server at $BIN; build first" >&2; exit 1; }
}

TMP=$(mktemp -d)
PIDS=""
cleanup() {
    # start_server runs in a command substitution, so its servers are found
    # through their pid files rather than PIDS.
    for p in $PIDS $(cat "$TMP"/*.pid 2>/dev/null); do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

NCPU=$(nproc)
if [ "$NCPU" -ge 2 ]; then
    SERVER_CPUS=${SERVER_CPUS:-$((NCPU / 2))-$((NCPU - 1))}
    LOAD_CPUS=${LOAD_CPUS:-0-$((NCPU / 2 - 1))}
fi
ON_SERVER=""
ON_LOAD=""
if command -v taskset >/dev/null && [ -n "${SERVER_CPUS:-}" ]; then
    ON_SERVER="taskset -c $SERVER_CPUS"
    ON_LOAD="taskset -c $LOAD_CPUS"
    # One core of the server's for the git commands timed as the floor:
    # one thread against one thread.
    ON_ONE="taskset -c ${SERVER_CPUS%%[-,]*}"
else
    echo "taskset is missing or there is one core: nothing is pinned" >&2
    ON_ONE=""
fi

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

freeport() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_server NAME [options...]: starts the server with its data under
# $TMP/NAME and its log in $TMP/NAME.log, waits until it serves, and prints
# its port. Outside settings that would redirect it (CI, XDG_*) are cleared.
start_server() {
    name=$1
    shift
    port=$(freeport)
    mkdir -p "$TMP/$name/mirrors" "$TMP/$name/owned"
    env -u CI -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR HOME="$TMP" $ON_SERVER "$BIN" --port "$port" \
        --datadir "$TMP/$name/data" --mirrordir "$TMP/$name/mirrors" --owneddir "$TMP/$name/owned" "$@" \
        >"$TMP/$name.log" 2>&1 &
    echo $! >"$TMP/$name.pid"
    i=0
    until grep -qs "started pool with" "$TMP/$name.log"; do
        i=$((i + 1))
        [ $i -lt 600 ] || { echo "server did not start:" >&2; cat "$TMP/$name.log" >&2; exit 1; }
        sleep 0.1
    done
    echo "$port"
}

# wait_served PORT PATH [TRIES]: waits until the server on PORT answers
# PATH with a success, as a mirror's pages do once its first fetch is in;
# gives up after TRIES tenths of a second (3000 unless given).
wait_served() {
    i=0
    until curl -sf -o /dev/null "http://127.0.0.1:$1$2"; do
        i=$((i + 1))
        [ $i -lt "${3:-3000}" ] || { echo "nothing answered $2 on port $1" >&2; exit 1; }
        sleep 0.1
    done
}

# graph REPO: the commit-graph the server would write for a mirror that has
# none, written before any build runs, so that no line pays for it (a server
# rewrites a mirror's graph at its start, keeping the filters it finds:
# seconds, waited for before the first line). Its filters read every tree
# over the large bases: with git's cache of delta bases wide enough for a
# base of each kind that is seconds too, not the better part of an hour.
graph() {
    [ -f "$1/objects/info/commit-graph" ] ||
        git -C "$1" -c core.deltaBaseCacheLimit=1g commit-graph write --reachable --changed-paths --no-progress
}

# git_history: git's own history for the benches that read it, GIT_COPY (a
# copy of GIT_SOURCE by `git clone --bare --no-local`, made unless it is
# there: a run may keep it for the next, as it takes minutes), with its
# commit-graph; GIT_COPY becomes an absolute path and GIT_HISTORY says
# what it holds.
GIT_SOURCE=${GIT_SOURCE:-/work/.mirror/git+git/repo}
GIT_COPY=${GIT_COPY:-$TMP/git.git}
git_history() {
    if [ ! -d "$GIT_COPY" ]; then
        git clone -q --bare --no-local "$GIT_SOURCE" "$GIT_COPY"
    fi
    GIT_COPY=$(cd "$GIT_COPY" && pwd)
    graph "$GIT_COPY"
    GIT_HISTORY="$GIT_COPY, $(git -C "$GIT_COPY" rev-list --count HEAD) commits on HEAD,\
 $(git -C "$GIT_COPY" for-each-ref | wc -l) refs, pack $(du -sh "$GIT_COPY/objects/pack" | cut -f1),\
 $(git -C "$GIT_COPY" ls-tree -r HEAD | wc -l) files at HEAD"
}

# day_repo: the day's repository of bench/ordinary_day.sh, DAY_REPO (made
# unless it is there: DAY_COMMITS commits at DAY_SCALE from SEED, by
# bench/day_repo.py), with its commit-graph; DAY_REPO becomes an absolute
# path and DAY_HOLDS says what it holds. Pushes over HTTP are git's own
# choice too (http.receivepack), as for any owned repository of the site.
DAY_REPO=${DAY_REPO:-$TMP/day.git}
DAY_COMMITS=${DAY_COMMITS:-2000}
DAY_SCALE=${DAY_SCALE:-1.0}
day_repo() {
    if [ ! -d "$DAY_REPO" ]; then
        git init -q --bare -b main "$DAY_REPO"
        # fast-import grows and shrinks its heap by a system call per object
        # unless the allocator keeps what it takes (bench/make_big_repo.sh).
        python3 -I "$HERE/day_repo.py" "$DAY_COMMITS" "$DAY_SCALE" "${SEED:-89}" |
            GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456:glibc.malloc.top_pad=67108864 \
                git -C "$DAY_REPO" fast-import --quiet
        git -C "$DAY_REPO" repack -adfq --window=10 --depth=50
        git -C "$DAY_REPO" pack-refs --all
        git -C "$DAY_REPO" config http.receivepack true
    fi
    DAY_REPO=$(cd "$DAY_REPO" && pwd)
    graph "$DAY_REPO"
    DAY_HOLDS="$DAY_REPO, $(git -C "$DAY_REPO" rev-list --count main) commits on main,\
 $(git -C "$DAY_REPO" ls-tree -r main | wc -l) files, pack $(du -sh "$DAY_REPO/objects/pack" | cut -f1)"
}

# kib PID FIELD: a size field of /proc/PID/status (VmRSS, VmHWM) in KiB.
kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }

# mean_ms COMMAND...: the mean wall time of RUNS runs (10 unless set) of a
# command, as "12.34 ms".
mean_ms() {
    start=$(date +%s%N)
    n=0
    while [ $n -lt "${RUNS:-10}" ]; do "$@" >/dev/null 2>&1; n=$((n + 1)); done
    end=$(date +%s%N)
    echo "$start $end ${RUNS:-10}" | awk '{ printf "%.2f ms", ($2 - $1) / 1e6 / $3 }'
}

# start_cgit REPO NAME [CACHE]: Debian's cgit as CGI under lighttpd on a
# free port of 127.0.0.1, serving REPO as NAME as a user would set it up
# (blame on, .tar.gz snapshots on), its cache off unless CACHE gives the
# number of entries it may keep (then with cgit's own lifetimes: pages of
# a ref five minutes, of an object id for ever); prints the port once
# cgit answers. Its files and logs are in $TMP/cgit (with a cache,
# $TMP/cgit-cache); lighttpd's own pid file lets cleanup stop it.
start_cgit() {
    cport=$(freeport)
    cache=${3:-0}
    dir="$TMP/cgit"
    [ "$cache" = 0 ] || dir="$TMP/cgit-cache"
    mkdir -p "$dir/cache"
    cat >"$dir/cgitrc" <<EOF
cache-size=$cache
cache-root=$dir/cache
enable-blame=1
snapshots=tar.gz
virtual-root=/cgit.cgi/
repo.url=$2
repo.path=$1
EOF
    cat >"$dir/lighttpd.conf" <<EOF
server.modules = ("mod_cgi", "mod_setenv")
server.bind = "127.0.0.1"
server.port = $cport
server.document-root = "/usr/lib/cgit"
server.errorlog = "$dir/error.log"
server.pid-file = "$dir.pid"
cgi.assign = (".cgi" => "")
setenv.add-environment = ("CGIT_CONFIG" => "$dir/cgitrc")
EOF
    $ON_SERVER lighttpd -D -f "$dir/lighttpd.conf" >"$dir/out.log" 2>&1 &
    i=0
    until curl -sf -o /dev/null "http://127.0.0.1:$cport/cgit.cgi/"; do
        i=$((i + 1))
        [ $i -lt 100 ] || { echo "cgit does not answer on port $cport:" >&2; cat "$dir/"*.log >&2; exit 1; }
        sleep 0.1
    done
    echo "$cport"
}

# shared_repo REPO: the repository every contender reads, as an absolute
# path, with the commit-graph that GRAPH asks for written into it before
# any contender starts: "filters" (the default: with changed-path filters,
# as the server writes its mirrors'), "plain" (without filters), "none"
# (removed) or "keep" (as it is). Sets REPO and GRAPH_STATE; a repository
# that must not change is copied first (cp -a) and the copy given.
shared_repo() {
    REPO=$(cd "$1" && pwd)
    [ -f "$REPO/HEAD" ] || { echo "$REPO is not a bare repository" >&2; exit 1; }
    case ${GRAPH:-filters} in
        filters) git -C "$REPO" commit-graph write --reachable --changed-paths --no-progress ;;
        plain)
            rm -f "$REPO/objects/info/commit-graph"
            rm -rf "$REPO/objects/info/commit-graphs"
            git -C "$REPO" commit-graph write --reachable --no-progress
            ;;
        none) rm -rf "$REPO/objects/info/commit-graph" "$REPO/objects/info/commit-graphs" ;;
        keep) ;;
        *) echo "GRAPH is filters, plain, none or keep" >&2; exit 1 ;;
    esac
    GRAPH_STATE=$(graph_state "$REPO")
    echo "repository: $REPO, $(git -C "$REPO" rev-list --count HEAD) commits on HEAD," \
        "$(git -C "$REPO" for-each-ref | wc -l) refs, pack $(du -sh "$REPO/objects/pack" | cut -f1);" \
        "commit-graph for every contender: $GRAPH_STATE"
}

# graph_state REPO: what commit-graph REPO has, with its checksum.
graph_state() {
    g="$1/objects/info/commit-graph"
    if [ ! -f "$g" ]; then
        echo none
        return
    fi
    kind=plain
    head -c 256 "$g" | grep -qa BDAT && kind="with changed-path filters"
    echo "$kind, $(du -h "$g" | cut -f1), sha1 $(sha1sum "$g" | cut -c1-12)"
}

# same_graph: stops the comparison when the commit-graph changed under it
# (a server's upkeep rewriting it would favour whoever ran after).
same_graph() {
    now=$(graph_state "$REPO")
    [ "$now" = "$GRAPH_STATE" ] || { echo "the commit-graph changed during the run: $GRAPH_STATE -> $now" >&2; exit 1; }
}

# mirror_arg SERVER NAME REPO: the --mirror option that has server SERVER
# (of start_server) serve REPO itself as NAME, not a clone of it: the
# mirror's directory is made a link to REPO, so the server does not clone.
mirror_arg() {
    url="file://$3"
    mkdir -p "$TMP/$1/mirrors"
    ln -sfn "$3" "$TMP/$1/mirrors/$(printf %s "$url" | sha1sum | cut -c1-40).git"
    echo "$2,$url"
}

# keep_no_graph REPO...: a mirror without a graph gets one at start-up;
# with GRAPH=none that graph is removed again, before anything is measured.
keep_no_graph() {
    [ "${GRAPH:-filters}" = none ] || return 0
    for r in "$@"; do rm -rf "$r/objects/info/commit-graph" "$r/objects/info/commit-graphs"; done
}

# serve_shared NAME [options...]: our server serving REPO in place at
# /NAME/; prints its port.
serve_shared() {
    name=$1
    shift
    start_server "$name" --mirror "$(mirror_arg "$name" "$name" "$REPO")" "$@"
    keep_no_graph "$REPO"
}

# wrk_rps URL CONNECTIONS [wrk options...]: requests per second over
# SECONDS_EACH seconds (5 unless set), the load generator on its cores;
# non-2xx answers and socket errors are noted on stderr.
wrk_rps() {
    u=$1
    c=$2
    shift 2
    out=$($ON_LOAD wrk -t"$(( c < 2 ? 1 : 2 ))" -c"$c" -d"${SECONDS_EACH:-5}s" --timeout 30s "$@" "$u")
    rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
    bad=$(echo "$out" | awk '/Non-2xx|Socket errors/ {printf "%s ", $0}')
    [ -z "$bad" ] || echo "  ($u at $c: $bad)" >&2
    echo "${rps:-0}"
}

# median_spread: the median of the numbers on stdin (spaces or lines) and
# their spread, as "median (min..max, n=N)".
median_spread() {
    tr ' ' '\n' | grep . | sort -g | awk 'function f(x) { return x >= 1000 ? sprintf("%.0f", x) : sprintf("%.4g", x) }
        {v[NR] = $1} END {
        if (NR == 0) { print "-"; exit }
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%s (%s..%s, n=%d)", f(m), f(v[1]), f(v[NR]), NR }'
}
median_of() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END { if (NR == 0) print 0; else print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { echo "$1 $2" | awk '{ if ($2 > 0) printf "%.2f", $1 / $2; else print "-" }'; }

# run_ms COMMAND...: the wall time of one run, in milliseconds.
run_ms() {
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    echo "$start $end" | awk '{ printf "%.2f", ($2 - $1) / 1e6 }'
}

# floor_ms COMMAND...: the median wall time of FLOOR_RUNS (10 unless set)
# runs of a command on one server core, with its spread.
floor_ms() {
    i=0
    while [ $i -lt "${FLOOR_RUNS:-10}" ]; do
        run_ms $ON_ONE "$@"
        echo
        i=$((i + 1))
    done | median_spread
}

# run_cpu_ms COUNT COMMAND...: COUNT runs of a command one after another,
# its output thrown away, each as a line "wall_ms cpu_ms": its CPU time is
# its user and system time with its children's, to the microsecond (a
# shell's clock ticks are 10 ms). One interpreter runs them all: its own
# start, which can take longer than a light command, is not timed.
run_cpu_ms() {
    python3 -I -S - "$@" <<'PY'
import resource, subprocess, sys, time
def cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime
for _ in range(int(sys.argv[1])):
    c0, t0 = cpu(), time.monotonic()
    subprocess.run(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print("%.2f %.2f" % ((time.monotonic() - t0) * 1000, (cpu() - c0) * 1000))
PY
}

# Of a running process: CPU time in milliseconds (user and system, its own
# and that of the children it has waited for: cgit's processes under
# lighttpd, our server's git runs), anonymous memory in KiB, and the
# number of mappings.
cpu_ms() { awk '{ printf "%d", ($14 + $15 + $16 + $17) * 1000 / '"$(getconf CLK_TCK)"' }' "/proc/$1/stat"; }
anon_kb() { awk '/^Anonymous:/ {print $2}' "/proc/$1/smaps_rollup"; }
maps_count() { wc -l <"/proc/$1/maps"; }

# wrk_measure KEY URL [PID]: one wrk run of SECONDS_EACH (5) seconds at
# CONNS (8) connections on the load cores. Appends the requests/s to
# $TMP/KEY.rps, the mean time of an answer in milliseconds to $TMP/KEY.lat
# (unlike 1000 / requests/s, not rounded to whole answers within the run)
# and, given the server's PID, its CPU milliseconds per answer to
# $TMP/KEY.cpu; non-2xx answers and socket errors are noted on stderr.
wrk_measure() {
    key=$1
    url=$2
    mpid=${3:-}
    conns=${CONNS:-8}
    [ -z "$mpid" ] || before=$(cpu_ms "$mpid")
    out=$($ON_LOAD wrk -t"$(( conns < 2 ? 1 : 2 ))" -c"$conns" -d"${SECONDS_EACH:-5}s" --timeout 30s "$url")
    n=$(echo "$out" | awk '/requests in/ {print $1}')
    bad=$(echo "$out" | awk '/Non-2xx|Socket errors/ {printf "%s ", $0}')
    [ -z "$bad" ] || echo "  ($key: $bad)" >&2
    echo "$out" | awk '/^Requests\/sec:/ {print $2}' >>"$TMP/$key.rps"
    [ "${n:-0}" = 0 ] || echo "$out" | awk '$1 == "Latency" { v = $2; u = $2; sub(/[a-z]+$/, "", v); sub(/^[0-9.]+/, "", u)
        printf "%.3f\n", v * (u == "us" ? 0.001 : u == "ms" ? 1 : u == "s" ? 1000 : 60000) }' >>"$TMP/$key.lat"
    [ -z "$mpid" ] || echo "$before $(cpu_ms "$mpid") $n" | awk '$3 > 0 {printf "%.3f\n", ($2 - $1) / $3}' >>"$TMP/$key.cpu"
}

# Clock ticks of a process: its own (utime + stime), and those of the
# children it has waited for (cutime + cstime): our server's git runs.
own_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
child_ticks() { awk '{ print $16 + $17 }' "/proc/$1/stat"; }
TICK_MS=$((1000 / $(getconf CLK_TCK)))

# page_cost PID PORT PATH [curl options...]: one request to the server PID
# on PORT, as "code bytes own_ms git_ms peak_mib seconds": the answer's
# status and size, the server's own CPU time and that of the git runs it
# waited for, its peak resident memory above what it held before (the peak
# set back to the present through /proc/PID/clear_refs first), and the
# wall time. curl gives up after MAX_TIME seconds (180 unless set), and the
# code is then 000.
page_cost() {
    _pid=$1
    _url="http://127.0.0.1:$2$3"
    shift 3
    echo 5 >"/proc/$_pid/clear_refs"
    _before=$(kib "$_pid" VmRSS)
    _own0=$(own_ticks "$_pid")
    _kids0=$(child_ticks "$_pid")
    _out=$($ON_LOAD curl -s -o /dev/null --max-time "${MAX_TIME:-180}" \
        -w '%{http_code} %{size_download} %{time_total}' "$@" "$_url" || true)
    _own1=$(own_ticks "$_pid")
    _kids1=$(child_ticks "$_pid")
    _peak=$(kib "$_pid" VmHWM)
    set -- $_out
    echo "$1 $2 $(((_own1 - _own0) * TICK_MS)) $(((_kids1 - _kids0) * TICK_MS)) $(((_peak - _before) / 1024)) $3"
}
