#!/bin/sh
# Clone throughput through the server against two floors: git's own pack
# generation, `git clone --no-local file://...` (upload-pack run directly,
# as git-http-backend runs it), and git-http-backend itself as CGI under
# lighttpd, as a user would serve Git over HTTP without this server. The
# three take turns, [runs] times; the best time of each and the ratios.
# The servers (ours, lighttpd, the floor's upload-pack) run on SERVER_CPUS
# and the cloning clients on LOAD_CPUS, as in server.sh.
# Then the most bytes the server's temporary files under /tmp held during
# one more clone.
#
#   bench/clone_throughput.sh [build dir] [commits] [files] [runs] [repository]
#
# The repository comes from bench/make_big_repo.sh unless one is given (a
# given one is only read) and is served as a mirror; every server runs on
# 127.0.0.1 with a free port and temporary directories, and is stopped at
# the end. Needs lighttpd (apt-get install lighttpd).
set -eu
BUILD=${1:-build}
COMMITS=${2:-20000}
FILES=${3:-2000}
RUNS=${4:-3}
REPO=${5:-}
BIN="$BUILD/morvane.kevra"
[ -x "$BIN" ] || { echo "no server at $BIN; build first" >&2; exit 1; }
command -v lighttpd >/dev/null || { echo "lighttpd is not installed" >&2; exit 1; }
BACKEND=$(git --exec-path)/git-http-backend
[ -x "$BACKEND" ] || { echo "no git-http-backend at $BACKEND" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")" && pwd)

. "$HERE/server.sh"
if [ -z "$REPO" ]; then
    REPO="$TMP/big.git"
    "$HERE/make_big_repo.sh" "$REPO" "$COMMITS" "$FILES" >/dev/null
fi
REPO=$(cd "$REPO" && pwd)
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_TERMINAL_PROMPT=0

PORT=$(start_server clone --mirror "big,file://$REPO")
SERVER_PID=$(cat "$TMP/clone.pid")
# The floors serve the server's own clone of the repository: the same pack
# (the server's has no bitmap, which a repository packed by `git gc` has,
# and which spares upload-pack most of its counting).
MIRROR=$(find "$TMP/clone/mirrors" -name HEAD -printf '%h\n' | head -1)
[ -n "$MIRROR" ] || { echo "no mirror under $TMP/clone/mirrors" >&2; exit 1; }

# git-http-backend as CGI under lighttpd, over the same repository.
CGI_PORT=$(freeport)
mkdir -p "$TMP/www"
cat >"$TMP/lighttpd.conf" <<EOF
server.document-root = "$TMP/www"
server.bind = "127.0.0.1"
server.port = $CGI_PORT
server.modules = ("mod_alias", "mod_cgi", "mod_setenv")
server.errorlog = "$TMP/lighttpd.err"
alias.url = ("/git/" => "$BACKEND/")
cgi.assign = ("" => "")
setenv.add-environment = ("GIT_PROJECT_ROOT" => "$(dirname "$MIRROR")", "GIT_HTTP_EXPORT_ALL" => "1")
EOF
$ON_SERVER lighttpd -D -f "$TMP/lighttpd.conf" &
PIDS="$PIDS $!"
CGI_URL="http://127.0.0.1:$CGI_PORT/git/$(basename "$MIRROR")"
i=0
until git ls-remote "$CGI_URL" >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "git-http-backend does not answer at $CGI_URL" >&2; cat "$TMP/lighttpd.err" >&2; exit 1; }
    sleep 0.1
done

# Wall time of one command in seconds, as a decimal.
seconds() {
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    echo "$end $start" | awk '{ printf "%.2f", $1 - $2 }'
}

best() { tr ' ' '\n' | grep -v '^$' | sort -n | head -1; }

# The most bytes the server's open files under /tmp held while `$@` ran,
# sampled from /proc as fast as the shell can.
peak_tmp() {
    "$@" >/dev/null 2>&1 &
    cpid=$!
    peak=0
    while kill -0 "$cpid" 2>/dev/null; do
        v=0
        for fd in /proc/"$SERVER_PID"/fd/*; do
            case $(readlink "$fd" 2>/dev/null) in
                /tmp/*) v=$((v + $(stat -L -c %s "$fd" 2>/dev/null || echo 0))) ;;
            esac
        done
        [ "$v" -gt "$peak" ] && peak=$v
    done
    wait "$cpid" || true
    echo "$peak"
}

server_times="" file_times="" cgi_times=""
n=0
while [ $n -lt "$RUNS" ]; do
    n=$((n + 1))
    rm -rf "$TMP/c1" "$TMP/c2" "$TMP/c3"
    server_times="$server_times $(seconds $ON_LOAD git clone -q --bare "http://127.0.0.1:$PORT/big.git" "$TMP/c1")"
    file_times="$file_times $(seconds $ON_LOAD git clone -q --bare --no-local --upload-pack="$ON_SERVER git-upload-pack" "file://$MIRROR" "$TMP/c2")"
    cgi_times="$cgi_times $(seconds $ON_LOAD git clone -q --bare "$CGI_URL" "$TMP/c3")"
done
s=$(echo $server_times | best)
f=$(echo $file_times | best)
c=$(echo $cgi_times | best)
size=$(du -sh "$MIRROR" | cut -f1)
bitmaps=$(find "$MIRROR/objects/pack" -name '*.bitmap' | wc -l)
echo "repository: $(git -C "$MIRROR" rev-list --count --all) commits ($size packed, $bitmaps bitmaps), all three serving the server's clone; best of $RUNS"
echo "clone through the server:              ${s}s"
echo "clone by upload-pack (file://):        ${f}s"
echo "clone by git-http-backend (lighttpd):  ${c}s"
echo "$f $s" | awk '{ printf "speed of the server / upload-pack:      %.2f\n", $1 / $2 }'
echo "$c $s" | awk '{ printf "speed of the server / git-http-backend: %.2f\n", $1 / $2 }'
rm -rf "$TMP/c1"
echo "most bytes in the server's files under /tmp during a clone: $(peak_tmp git clone -q --bare "http://127.0.0.1:$PORT/big.git" "$TMP/c1")"
