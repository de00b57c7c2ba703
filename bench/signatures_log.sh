#!/bin/sh
# The log page of 50 SSH-signed commits (ed25519, RSA 4096 and ECDSA P-256
# in turn; each row verified in the request) next to the same page of 50
# unsigned commits (the floor: the page without verification), and next to
# `git log -50 --format=%G?` with an allowed-signers file, which verifies
# the same 50 signatures through ssh-keygen.
#
#   bench/signatures_log.sh [build dir] [seconds]
set -eu
BUILD=${1:-build}
SECONDS_EACH=${2:-10}
BIN="$BUILD/morvane.kevra"
[ -x "$BIN" ] || { echo "no server at $BIN; build first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")" && pwd)

. "$HERE/server.sh"

: >"$TMP/allowed"
for k in "ed25519 -t ed25519" "rsa -t rsa -b 4096" "ecdsa -t ecdsa -b 256"; do
    set -- $k
    name=$1
    shift
    ssh-keygen -q -N "" -C bench@example.org -f "$TMP/$name" "$@"
    echo "bench@example.org $(cat "$TMP/$name.pub")" >>"$TMP/allowed"
done

# Two histories of 50 commits each, one file changed per commit.
for kind in signed unsigned; do
    git init -q -b main "$TMP/$kind"
    i=0
    while [ $i -lt 50 ]; do
        echo "$i" >"$TMP/$kind/a.txt"
        git -C "$TMP/$kind" add a.txt
        if [ $kind = signed ]; then
            case $((i % 3)) in 0) key=ed25519 ;; 1) key=rsa ;; *) key=ecdsa ;; esac
            git -C "$TMP/$kind" -c gpg.format=ssh -c user.signingkey="$TMP/$key" commit -q -S -m "change $i"
        else
            git -C "$TMP/$kind" commit -q -m "change $i"
        fi
        i=$((i + 1))
    done
done
good=$(git -C "$TMP/signed" -c gpg.ssh.allowedSignersFile="$TMP/allowed" log -50 --format=%G? | grep -c '^G' || true)
[ "$good" -eq 50 ] || { echo "git verifies $good of the 50 signed commits, not all" >&2; exit 1; }

PORT=$(start_server sig --mirror "signed,file://$TMP/signed" --mirror "unsigned,file://$TMP/unsigned")
for kind in signed unsigned; do
    wait_served "$PORT" "/$kind/log/" 600
done
checks=$(curl -s "http://127.0.0.1:$PORT/signed/log/" | grep -o 'icons/badge-check.svg' | wc -l)
[ "$checks" -eq 50 ] || { echo "the signed log page shows $checks verified rows, not 50" >&2; exit 1; }

# wrk's requests/s and mean latency in milliseconds, one connection.
load() {
    wrk -t1 -c1 -d"${SECONDS_EACH}s" --latency "$1" |
        awk '/Requests\/sec/ {r=$2} /^ +50%/ {p=$2} END {printf "%s %s", r, p}'
}
RUNS=20

set -- $(load "http://127.0.0.1:$PORT/signed/log/")
signed_rps=$1 signed_p50=$2
set -- $(load "http://127.0.0.1:$PORT/unsigned/log/")
unsigned_rps=$1 unsigned_p50=$2
git_ms=$(mean_ms git -C "$TMP/signed" -c gpg.ssh.allowedSignersFile="$TMP/allowed" log -50 --format=%G?)
git_plain_ms=$(mean_ms git -C "$TMP/signed" log -50 --format=%H)

echo "log page, 50 rows, one connection, wrk ${SECONDS_EACH}s:"
echo "  50 SSH-signed (verified):  $signed_rps req/s  p50 $signed_p50"
echo "  50 unsigned (the floor):   $unsigned_rps req/s  p50 $unsigned_p50"
echo "git log -50 --format=%G? (allowed signers): $git_ms   (--format=%H: $git_plain_ms)"
echo "$signed_rps $unsigned_rps $git_ms" | awk '{
    s = 1000 / $1; u = 1000 / $2
    printf "mean page time: signed %.2f ms, unsigned %.2f ms; verification %.2f ms per page (%.3f ms per commit)\n", s, u, s - u, (s - u) / 50
    printf "signed page / unsigned page: %.2fx; git log %%G? / signed page: %.1fx\n", s / u, $3 / s
}'
