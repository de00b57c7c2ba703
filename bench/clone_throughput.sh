#!/bin/sh
# Clone throughput through the server against the floor, git's own pack
# generation: the same repository cloned over the server's Git-over-HTTP
# route (git-http-backend behind the request frame) and with
# `git clone --no-local file://...`, which runs upload-pack directly the way
# git-http-backend does. Prints both times and their ratio.
#
#   bench/clone_throughput.sh [build dir] [commits] [files] [runs]
#
# The repository comes from bench/make_big_repo.sh and is served as a
# mirror; the server runs on 127.0.0.1 with a free port and temporary
# directories, and is stopped at the end.
set -eu
BUILD=${1:-build}
COMMITS=${2:-20000}
FILES=${3:-2000}
RUNS=${4:-3}
BIN="$BUILD/morvane.kevra"
[ -x "$BIN" ] || { echo "no server at $BIN; build first" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")" && pwd)

. "$HERE/server.sh"
"$HERE/make_big_repo.sh" "$TMP/big.git" "$COMMITS" "$FILES" >/dev/null
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_TERMINAL_PROMPT=0

PORT=$(start_server clone --mirror "big,file://$TMP/big.git")

# Wall time of one command in seconds, as a decimal.
seconds() {
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    echo "$end $start" | awk '{ printf "%.2f", $1 - $2 }'
}

best() { tr ' ' '\n' | sort -n | head -1; }

server_times=""
floor_times=""
n=0
while [ $n -lt "$RUNS" ]; do
    n=$((n + 1))
    rm -rf "$TMP/c1" "$TMP/c2"
    server_times="$server_times $(seconds git clone -q --bare "http://127.0.0.1:$PORT/big.git" "$TMP/c1")"
    floor_times="$floor_times $(seconds git clone -q --bare --no-local "file://$TMP/big.git" "$TMP/c2")"
done
s=$(echo $server_times | best)
f=$(echo $floor_times | best)
size=$(du -sh "$TMP/big.git" | cut -f1)
echo "repository: $COMMITS commits over $FILES files ($size packed); best of $RUNS"
echo "clone through the server: ${s}s"
echo "clone by upload-pack:     ${f}s"
echo "$s $f" | awk '{ printf "ratio server / floor:     %.2f\n", $1 / $2 }'
