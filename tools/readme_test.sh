#!/bin/sh
# Follows README.md's "First five minutes" as a newcomer would: runs its
# shell blocks in order, in a temporary home, opens every address the
# section names and checks what the section says about it. `make run` is
# taken from the Makefile itself (`make -n`), so the command the README
# shows is the command that starts the server here; the address
# localhost:8000 becomes 127.0.0.1 and a free port.
#
#   tools/readme_test.sh SOURCE_DIR BINARY_DIR
set -eu
src=$1
bin=$2
fail() {
    echo "FAIL: $*" >&2
    for f in "$tmp"/server*.log; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
    exit 1
}

tmp=$(mktemp -d)
server_pid=
stop_server() {
    if [ -n "$server_pid" ]; then
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=
    fi
}
# The section starts the development identity provider, which writes its
# process id next to its certificate.
stop_idp() {
    if [ -f "$tmp/home/kevra-demo/idp/pid" ]; then
        kill -TERM "$(cat "$tmp/home/kevra-demo/idp/pid")" 2>/dev/null || true
        rm -f "$tmp/home/kevra-demo/idp/pid"
    fi
}
trap 'stop_server; stop_idp; rm -rf "$tmp"' EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# The README's section and its shell blocks.
awk '/^## First five minutes$/ { on = 1; next } /^## / { on = 0 } on' "$src/README.md" >"$tmp/section.md"
[ -s "$tmp/section.md" ] || fail "README.md has no section \"First five minutes\""
awk '/^```sh$/ { on = 1; n++; next } /^```$/ { on = 0; next } on { print > (dir "/block" n ".sh") }' \
    dir="$tmp" "$tmp/section.md"
[ -f "$tmp/block1.sh" ] || fail "the section has no shell block"

# A clean environment: no CI, no XDG_*, no option variables, a home of its
# own.
for v in $(env | sed -n 's/^\(XDG_[A-Z_]*\|CI\|PORT\|DATADIR\|MIRRORDIR\|OWNEDDIR\|MIRROR_[0-9]*\|OAUTH2_CLIENT\|DOMAIN\|NPROC\|SESSION_SECRET\|DATABASE_[A-Z]*\|ANALYTICS\|SERVER_[A-Z]*\|MIRRORS_[A-Z_]*\|OTEL_[A-Z_]*\)=.*/\1/p'); do
    unset "$v"
done
export HOME="$tmp/home" GIT_TERMINAL_PROMPT=0 GIT_CONFIG_NOSYSTEM=1
mkdir -p "$HOME"

# Waits for a line of the server's log, while the server lives; 120 s is a
# bound for a busy CI machine, not an expectation.
wait_for_log() {
    i=0
    while ! grep -q "$1" "$log"; do
        kill -0 "$server_pid" 2>/dev/null || fail "the server ended before \"$1\""
        i=$((i + 1))
        [ "$i" -lt 1200 ] || fail "no \"$1\" in the log within 120 s"
        sleep 0.1
    done
}

# The lines the section says follow `listening on` at the first start, as
# extended regular expressions, one a line: each quoted span of the
# paragraph that begins with it but that first one, the numbers in it the
# machine's own, and a span that ends in "..." the start of its line.
startup_lines() {
    python3 - "$tmp/section.md" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
start = text.find("After `listening on :8000`")
if start < 0:
    sys.exit("the section has no paragraph beginning: After `listening on :8000`")
para = text[start:].split("\n\n")[0].replace("\n", " ")
for span in re.findall(r"`([^`]*)`", para)[1:]:
    whole = not span.endswith("...")
    if not whole:
        span = span[:-3].rstrip()
    ere = re.sub(r"[][.()*+?{}|^$\\]", lambda m: "\\" + m.group(0), span)
    ere = re.sub(r"[0-9]+(\\\.[0-9]+)?", lambda m: "[0-9]+(\\.[0-9]+)?", ere)
    print(ere + ("$" if whole else ""))
PY
}

# Waits for a line after `listening on` in the server's log that matches the
# extended regular expression $1, with wait_for_log's bound.
wait_for_line_after_listening() {
    i=0
    while ! sed -n '/listening on :/,$p' "$log" | grep -qE "$1"; do
        kill -0 "$server_pid" 2>/dev/null || fail "the server ended before a line matching \"$1\""
        i=$((i + 1))
        [ "$i" -lt 1200 ] || fail "no line matching \"$1\" after \"listening on\" within 120 s"
        sleep 0.1
    done
}

# `make run ARGS=...` starts what the Makefile's recipe would start, in the
# background (a newcomer's first terminal); a second one replaces the first,
# as Ctrl-C and a new command would.
runs=0
make() {
    [ "$1" = run ] || fail "the README runs make $*: only make run is followed"
    shift
    stop_server
    command make -s -n -C "$src" run BUILD="$bin" "$@" >"$tmp/plan" || fail "make -n run $*"
    line=$(tail -n 1 "$tmp/plan")
    case "$line" in "$bin/morvane.kevra"*) ;; *) fail "make run ends in: $line" ;; esac
    runs=$((runs + 1))
    log="$tmp/server$runs.log"
    PORT=$port sh -c "exec $line" >"$log" 2>&1 &
    server_pid=$!
    wait_for_log "listening on :$port\$"
    wait_for_log "started pool with"
    if [ "$runs" = 1 ]; then
        startup_lines >"$tmp/startup" || fail "the start-up paragraph cannot be read"
        [ -s "$tmp/startup" ] || fail "the start-up paragraph quotes no line after \"listening on\""
        while read -r ere; do wait_for_line_after_listening "$ere"; done <"$tmp/startup"
    fi
}

for block in "$tmp"/block*.sh; do
    sed "s#localhost:8000#127.0.0.1:$port#g" "$block" >"$block.run"
    echo "== $(basename "$block")"
    cat "$block.run"
    # The block runs in this shell (`make` is the function above), from the
    # checkout, where the README's reader types its commands.
    cd "$src"
    . "$block.run" || fail "$(basename "$block") failed"
    # The block that makes the empty repository: its page prints the push
    # commands with the address the README's --domain gave, so that they
    # work as printed.
    if grep -q '/-/new' "$block.run"; then
        curl -s -b "$HOME/kevra-demo/jar" --max-time 60 "http://127.0.0.1:$port/demo/" >"$tmp/empty" ||
            fail "the empty repository's page did not answer"
        grep -qF "git remote add origin http://127.0.0.1:$port/demo.git" "$tmp/empty" ||
            fail "the empty repository's page does not print this server's address"
        grep -qF "git remote add origin http://localhost:8000/demo.git" "$tmp/section.md" ||
            fail "the section does not show the push command the page prints"
    fi
done
[ "$runs" -ge 1 ] || fail "the section never starts the server"
# The function above stops a server before it starts the next, as the
# section tells its reader to (two servers on one port would share it).
[ "$runs" -lt 2 ] || grep -q 'Ctrl-C' "$tmp/section.md" || fail "the section starts a second server without stopping the first"

# Every address the section gives to open (<http://...>) answers 200 on
# the last server; the settings page with the section's cookie jar.
jar="$HOME/kevra-demo/jar"
grep -o '<http://localhost:8000/[^>]*>' "$tmp/section.md" | tr -d '<>' | sort -u >"$tmp/urls"
[ -s "$tmp/urls" ] || fail "the section names no address to open"
while read -r url; do
    local_url=$(echo "$url" | sed "s#localhost:8000#127.0.0.1:$port#")
    case "$url" in
    */hello/) cookies= readme=yes ;;
    */demo/) cookies="-b $jar" readme= ;;
    */tree/* | */plain/* | */ | */~me) cookies= readme= ;;
    */-/settings) cookies="-b $jar" readme= ;;
    *) fail "the section names $url, which this test does not know what to expect of" ;;
    esac
    # shellcheck disable=SC2086
    code=$(curl -s $cookies -o "$tmp/page" -w '%{http_code}' --max-time 60 "$local_url")
    [ "$code" = 200 ] || fail "$url answered $code"
    # The home page shows the README the section wrote, as Markdown.
    if [ -n "$readme" ]; then
        grep -q '<div class="markdown"><h1>Hello</h1>' "$tmp/page" || fail "$url does not show the README"
    fi
done <"$tmp/urls"
curl -s --max-time 60 "http://127.0.0.1:$port/hello/plain/-/README.md" >"$tmp/plain"
[ "$(cat "$tmp/plain")" = "# Hello" ] || fail "the mirror's README.md reads: $(cat "$tmp/plain")"

# The front page lists the mirror for everybody; the private repository
# only for its owner, who is the administrator.
curl -s --max-time 60 "http://127.0.0.1:$port/" >"$tmp/index"
grep -q 'href="./hello/"' "$tmp/index" || fail "the front page does not list the mirror"
grep -q 'href="./demo/"' "$tmp/index" && fail "the front page shows the private repository to a visitor"
curl -s -b "$jar" --max-time 60 "http://127.0.0.1:$port/~me" >"$tmp/user"
grep -q 'href="./demo/"' "$tmp/user" || fail "~me does not list the owner's repository"

# The pushed commit came back in the clone; the token is stored only as
# its hash, and without it the private repository is closed.
[ "$(cat "$HOME/kevra-demo/demo-clone/README.md")" = "# Hello" ] || fail "the clone of demo has no README.md"
[ "${#TOKEN}" = 40 ] || fail "the token is \"$TOKEN\""
grep -rqF "$TOKEN" "$HOME/kevra-demo/data" && fail "the token is stored in clear"
git clone -q "http://127.0.0.1:$port/demo" "$tmp/anon-clone" 2>/dev/null && fail "a clone without the token worked"

# The clone the section makes holds the commit, and the mirror lives in the
# data directory with its description.
[ "$(cat "$HOME/kevra-demo/hello-clone/README.md")" = "# Hello" ] || fail "the clone has no README.md"
desc=$(cat "$HOME"/kevra-demo/data/repositories_mirrors/*.git/description)
[ "$desc" = "My first mirror" ] || fail "the mirror's description is \"$desc\""
[ -f "$HOME/kevra-demo/data/morvane.kevra.db" ] || fail "the database is not in the data directory"

# The last `make run` quotes a "|" value: the provider was set up from it.
grep -q "setting up oauth2 client" "$log" || fail "the quoted oauth2-client value did not reach the server"
stop_server
echo "ok"
