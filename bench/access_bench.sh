#!/bin/sh
# The site's lists and token checks under load:
#
#   1. the index page over N owned repositories (one commit each), fetched
#      R times in a row, next to cgit's repository index over the same
#      directories (Debian's cgit run directly as a CGI program, cache off);
#   2. a clone of a private repository with a personal access token, its
#      owner holding 1 and then 10 tokens (the one used made last, so every
#      Git request verifies them all), next to the same clone of a public
#      repository (the floor: no credentials checked).
#
#   bench/access_bench.sh [build dir] [repositories] [runs]
#
# Prints the best wall time of each. The server runs on 127.0.0.1 with a
# free port and temporary directories and is stopped at the end.
set -eu
BUILD=${1:-build}
REPOS=${2:-1000}
RUNS=${3:-5}
BIN="$BUILD/morvane.kevra"
[ -x "$BIN" ] || { echo "no server at $BIN; build first" >&2; exit 1; }
CGIT=/usr/lib/cgit/cgit.cgi
HERE=$(cd "$(dirname "$0")" && pwd)

. "$HERE/server.sh"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_TERMINAL_PROMPT=0
SECRET=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f

# One repository with a commit, copied N times under the owned directory,
# and the rows that name them (written before the server starts).
mkdir -p "$TMP/site/owned" "$TMP/site/mirrors" "$TMP/site/data"
git init -q -b main "$TMP/work"
printf 'hello\n' >"$TMP/work/README"
git -C "$TMP/work" add README
git -C "$TMP/work" -c user.name=B -c user.email=b@example.org commit -q -m first
git clone -q --bare "$TMP/work" "$TMP/seed.git"
git -C "$TMP/seed.git" config http.receivepack true

# The schema comes from the server itself: start it once on the empty data
# directory, then add the rows while it is stopped.
PORT=$(start_server site --session-secret "$SECRET")
kill "$(cat "$TMP/site.pid")"
wait "$(cat "$TMP/site.pid")" 2>/dev/null || true
rm -f "$TMP/site.pid"
COOKIE=$(python3 - "$TMP/site/data/morvane.kevra.db" "$SECRET" "$REPOS" "$TMP/site/owned" "$TMP/seed.git" <<'PY'
import hashlib, hmac, shutil, sqlite3, struct, sys
db_path, secret, n, owned, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
db = sqlite3.connect(db_path)
now = "2025-01-01T00:00:00+00:00"
uuid = "01J00000000000000000000000"
db.execute('insert into "users" values (1, ?, ?, ?, ?, ?, ?)', (uuid, "bench", "1", "bench", now, now))
db.execute('insert into "sessions" values (1, ?, 1, ?, ?)', (uuid, "bench", now))
alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
def ulid(i):
    s = ""
    for _ in range(10):
        s = alphabet[i % 32] + s
        i //= 32
    return "01J0000000000000" + s
names = [("private", "private"), ("public", "public")] + [("r%04d" % i, "public") for i in range(n)]
for i, (name, level) in enumerate(names, start=1):
    u = ulid(i)
    db.execute('insert into "repositories" values (?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)',
               (i, u, now, name, "repository " + name, level, level, now, "private", "off", "off", "off", level))
    shutil.copytree(seed, owned + "/" + u, symlinks=True)
db.commit()
message = struct.pack("<q", 1) + uuid.encode() + struct.pack("<q", 1)
print("SessionID=1." + hmac.new(bytes.fromhex(secret), message, hashlib.sha256).hexdigest())
PY
)
PORT=$(start_server site --session-secret "$SECRET")
BASE="http://127.0.0.1:$PORT"

seconds() {
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    echo "$end $start" | awk '{ printf "%.4f", $1 - $2 }'
}
best() { tr ' ' '\n' | grep . | sort -n | head -1; }
repeat() {
    times=""
    i=0
    while [ $i -lt "$RUNS" ]; do
        i=$((i + 1))
        times="$times $(seconds "$@")"
    done
    echo $times | best
}

listed=$(curl -s "$BASE/" | grep -o 'class="usa-link" href=' | wc -l)
[ "$listed" -ge "$REPOS" ] || { echo "the index lists $listed repositories, not $REPOS" >&2; exit 1; }
index=$(repeat curl -s -o /dev/null "$BASE/")

if [ -x "$CGIT" ]; then
    cat >"$TMP/cgitrc" <<EOF2
cache-size=0
max-repo-count=100000
enable-index-links=1
scan-path=$TMP/site/owned
EOF2
    cgit_index() { CGIT_CONFIG="$TMP/cgitrc" REQUEST_METHOD=GET QUERY_STRING= PATH_INFO=/ "$CGIT"; }
    cgit_rows=$(cgit_index | grep -c "<tr><td class='toplevel-repo'\|class='sublevel-repo'" || true)
    cgit=$(repeat cgit_index)
else
    cgit="(no $CGIT: apt-get install cgit)"
    cgit_rows=0
fi

echo "index over $REPOS repositories (best of $RUNS):"
echo "  this server, GET /:      ${index}s"
echo "  cgit, repository index:  ${cgit}s ($cgit_rows rows)"

# Tokens through the settings form; the last one made is the one used.
make_token() {
    curl -s -o /dev/null -D - -H "cookie: $COOKIE" -d "t=token_new&label=$1" "$BASE/-/settings" |
        tr -d '\r' | sed -n 's/^set-cookie: secret=\([0-9a-f]*\);.*/\1/p'
}
clone_with() {
    rm -rf "$TMP/clone"
    git clone -q --bare "$1" "$TMP/clone"
}
TOKEN=$(make_token one)
[ ${#TOKEN} = 40 ] || { echo "no token from the settings form" >&2; exit 1; }
one=$(repeat clone_with "http://bench:$TOKEN@127.0.0.1:$PORT/private.git")
i=1
while [ $i -lt 10 ]; do
    i=$((i + 1))
    TOKEN=$(make_token "t$i")
done
ten=$(repeat clone_with "http://bench:$TOKEN@127.0.0.1:$PORT/private.git")
floor=$(repeat clone_with "http://127.0.0.1:$PORT/public.git")
echo "clone of a one-commit repository (best of $RUNS):"
echo "  private, owner holds 1 token:   ${one}s"
echo "  private, owner holds 10 tokens: ${ten}s"
echo "  public, no credentials (floor): ${floor}s"
