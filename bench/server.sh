# server.sh: what the load scripts share, sourced after BIN is set: a
# temporary directory TMP removed at exit with every process in PIDS, a free
# port on 127.0.0.1, and the server started there on its own directories.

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
    env -u CI -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR HOME="$TMP" "$BIN" --port "$port" \
        --datadir "$TMP/$name/data" --mirrordir "$TMP/$name/mirrors" --owneddir "$TMP/$name/owned" "$@" \
        >"$TMP/$name.log" 2>&1 &
    echo $! >"$TMP/$name.pid"
    i=0
    until grep -q "started pool with" "$TMP/$name.log"; do
        i=$((i + 1))
        [ $i -lt 600 ] || { echo "server did not start:" >&2; cat "$TMP/$name.log" >&2; exit 1; }
        sleep 0.1
    done
    echo "$port"
}

# mean_ms COMMAND...: the mean wall time of RUNS runs (10 unless set) of a
# command, as "12.34 ms".
mean_ms() {
    start=$(date +%s%N)
    n=0
    while [ $n -lt "${RUNS:-10}" ]; do "$@" >/dev/null 2>&1; n=$((n + 1)); done
    end=$(date +%s%N)
    echo "$start $end ${RUNS:-10}" | awk '{ printf "%.2f ms", ($2 - $1) / 1e6 / $3 }'
}

# start_cgit REPO NAME: Debian's cgit as CGI under lighttpd on a free port of
# 127.0.0.1, its cache off as a user would set it up, serving REPO as NAME;
# prints the port once cgit answers. Its files and logs are in $TMP/cgit;
# lighttpd's own pid file lets cleanup stop it.
start_cgit() {
    cport=$(freeport)
    mkdir -p "$TMP/cgit"
    cat >"$TMP/cgit/cgitrc" <<EOF
cache-size=0
virtual-root=/cgit.cgi/
repo.url=$2
repo.path=$1
EOF
    cat >"$TMP/cgit/lighttpd.conf" <<EOF
server.modules = ("mod_cgi", "mod_setenv")
server.bind = "127.0.0.1"
server.port = $cport
server.document-root = "/usr/lib/cgit"
server.errorlog = "$TMP/cgit/error.log"
server.pid-file = "$TMP/cgit.pid"
cgi.assign = (".cgi" => "")
setenv.add-environment = ("CGIT_CONFIG" => "$TMP/cgit/cgitrc")
EOF
    lighttpd -D -f "$TMP/cgit/lighttpd.conf" >"$TMP/cgit/out.log" 2>&1 &
    i=0
    until curl -sf -o /dev/null "http://127.0.0.1:$cport/cgit.cgi/"; do
        i=$((i + 1))
        [ $i -lt 100 ] || { echo "cgit does not answer on port $cport:" >&2; cat "$TMP/cgit/"*.log >&2; exit 1; }
        sleep 0.1
    done
    echo "$cport"
}
