#!/bin/sh
# An ordinary day of a team, its CI and its visitors, build beside build:
# does every clone, fetch, push and page get through, and how long does
# each batch take?
#   clones   CLONES (10, 20 and 40) `git clone --bare` at once of the day's
#            repository: DAY_COMMITS (2,000) commits of C sources and prose
#            made by one fast-import (bench/day_repo.py, about 28 MiB once
#            packed as `git gc` packs it; DAY_REPO, kept between runs when
#            given);
#   pushes   PUSHES (10) `git push` at once, each of three commits to a
#            branch of its own;
#   fetches  FETCHES (20) `git fetch` at once, of every branch, by clones
#            made just before a push of three commits to main;
#   history  HISTORY_CLONES (3) `git clone --bare` at once of git's own
#            history (GIT_COPY, below), as people starting on it do;
#   visitors VISITORS (10 and 30) people reading git's own history
#            (GIT_COPY of GIT_SOURCE, as bench/costly_share.sh has it)
#            politely: a page, then 1 to 3 s of reading, VISIT_PAGES pages
#            each (30; none begun after VISIT_SECONDS, 600, a bound that
#            only a server far slower than the others meets: past it builds
#            would be set beside each other over other pages); the log, commits
#            and their .patch, .diff and .summary, blames of diff.c,
#            Makefile and README.md, histories, searches, folders and
#            archives (bench/costly_load.py visit and pages), each visitor
#            from its own address, drawn from SEED.
# The git batches come from one address (FROM=one: 127.0.0.2) and from ten
# (FROM=many: 127.0.0.2-.11, client k from the (k mod 10)-th), through a
# relay of bench/costly_load.py: git cannot choose its source address. The
# server serves the day's repository as an owned repository, pushes open to
# all, and git's history as a mirror; it runs with each of WORKERS
# ("default": no --nproc, as many workers as the machine has processors;
# then 2), started afresh on fresh copies for each, on SERVER_CPUS; the
# git clients, the relay and the visitors run on LOAD_CPUS
# (bench/server.sh). Between batches the server settles (at most QUIET
# seconds; bench/costly_load.py quiet).
#
# A clone counts when its main is the server's (a clone of git's history:
# its HEAD), a push when its branch holds its commit on the server, a
# fetch when it brought main's new commit; anything else is a failure (a
# git error, a refusal, no end within GIT_TIMEOUT seconds), and its last
# line of error is listed. A batch's time runs from the first start to
# the last end. A page fails when it is not answered 2xx (503s are counted
# apart) or is cut at git's CPU bound; p50 and p99 are of the pages
# answered, in ms.
#
# The tables at the end set each build beside the build REF (the first
# given unless set): a batch's time and a page kind's p99 as a ratio to
# REF's. Builds are named by their folder (the one above a "build" folder).
#
#   bench/ordinary_day.sh [build dir or server binary]...
#   bench/build_commit.sh cd93777; bench/build_commit.sh acd09dc
#   GIT_COPY=/tmp/git.git DAY_REPO=/tmp/day.git bench/ordinary_day.sh \
#       /work/bench-builds/cd93777/build /work/bench-builds/acd09dc/build build
#   CLONES="2 4" FETCHES=4 PUSHES=3 VISITORS=3 VISIT_PAGES=6 DAY_COMMITS=200 \
#       DAY_SCALE=0.1 DAY_REPO=/tmp/day-small.git QUIET=20 \
#       bench/ordinary_day.sh /work/bench-builds/cd93777/build build   (a small scale)
#
# KEEP_LOGS, when set, is a folder each server's log is copied into as it
# stops (BUILD-WORKERS.log).
#
# The day's repository is linked into each server's directory, file by
# file: DAY_REPO and the temporary directory must be on one file system.
#
# At full size, three builds take about an hour beside the copy of git's
# history and the day's repository (some minutes each, kept when named).
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/server.sh"

CLONES=${CLONES:-10 20 40}
PUSHES=${PUSHES:-10}
FETCHES=${FETCHES:-20}
HISTORY_CLONES=${HISTORY_CLONES:-3}
VISITORS=${VISITORS:-10 30}
VISIT_PAGES=${VISIT_PAGES:-30}
VISIT_SECONDS=${VISIT_SECONDS:-600}
FROM=${FROM:-one many}
ADDRESSES=${ADDRESSES:-10}
WORKERS=${WORKERS:-default 2}
GIT_TIMEOUT=${GIT_TIMEOUT:-900}
QUIET=${QUIET:-120}
SEED=${SEED:-89}
REF=${REF:-1}
LOAD="$ON_LOAD python3 -I $HERE/costly_load.py"
# Signs the sessions bench/owned_seed.py writes; none is used here.
SECRET=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f

day_repo
echo "day: $DAY_HOLDS"
git_history
echo "visitors: $GIT_HISTORY"
python3 -I "$HERE/costly_load.py" pages "$GIT_COPY" "$SEED" >"$TMP/pages.txt"

RESULTS="$TMP/day.txt"
: >"$RESULTS"
FAILURES="$TMP/failures.txt"
: >"$FAILURES"

# label TARGET: a build's name in the tables.
label() {
    d=$1
    [ -d "$d" ] || d=$(dirname "$d")
    d=$(cd "$d" && pwd)
    [ "$(basename "$d")" != build ] || d=$(dirname "$d")
    basename "$d"
}

settle() { python3 -I "$HERE/costly_load.py" quiet "$SERVER_PID" "$QUIET" >/dev/null; }

# batch CASE N TEMPLATE...: N copies of a git command at once; CASE's line
# in the results is written by the caller once it has counted what landed.
batch() {
    name=$1
    n=$2
    shift 2
    $LOAD batch "$n" "$GIT_TIMEOUT" "$TMP/ports" "$TMP/batch.txt" "$@"
    WALL=$(head -1 "$TMP/batch.txt" | cut -d' ' -f3)
    tail -n +2 "$TMP/batch.txt" | sed "s|^|  $LABEL, $W workers, $name: |" >>"$FAILURES"
}

# landed CASE N GOOD: records that GOOD of the N in CASE landed.
landed() {
    echo "git $W $1 $LABEL $(($2 - $3)) $2 $WALL" >>"$RESULTS"
    printf '  %-16s %3d of %3d failed, %6.1f s\n' "$1" $(($2 - $3)) "$2" "$WALL"
}

# clones CASE N URL REF WANT: N `git clone --bare` of URL at once; one
# lands when its REF is WANT.
clones() {
    rm -rf "$TMP/c"
    mkdir "$TMP/c"
    batch "$1" "$2" git clone -q --bare "$3" "$TMP/c/{k}"
    good=0
    k=0
    while [ $k -lt "$2" ]; do
        [ "$(git -C "$TMP/c/$k" rev-parse -q --verify "$4" 2>/dev/null)" != "$5" ] || good=$((good + 1))
        k=$((k + 1))
    done
    landed "$1" "$2" "$good"
    rm -rf "$TMP/c"
    settle
}

# commits BRANCH FROM N...: a fast-import stream of three commits on each
# branch BRANCH-k (k in N...), or on BRANCH itself when no N is given,
# from the commit FROM, each adding a note of some lines named by its
# branch and FROM.
commits() {
    python3 -I - "$@" <<'PY'
import sys
branch, start, ks = sys.argv[1], sys.argv[2], sys.argv[3:] or [None]
for k in ks:
    ref = branch if k is None else "%s-%s" % (branch, k)
    for i in range(3):
        text = "".join("Note %d of %s, line %d: what was done and why.\n" % (i, ref, l) for l in range(40))
        msg = "Note %d of %s\n" % (i, ref)
        sys.stdout.write("commit refs/heads/%s\ncommitter Dev <dev@example.org> %d +0000\ndata %d\n%s" %
                         (ref, 1700000000 + i, len(msg), msg))
        if i == 0:
            sys.stdout.write("from %s\n" % start)
        sys.stdout.write("M 100644 inline notes/%s-%s-%d.md\ndata %d\n%s\n" % (ref, start[:7], i, len(text), text))
PY
}

# day FROM: the git batches from FROM.
day() {
    from=$1
    count=1
    [ "$from" = one ] || count=$ADDRESSES
    rm -f "$TMP/ports"
    # The relay outlives every batch's bound, then ends by itself.
    $LOAD relay "$PORT" "$from" "$count" "$TMP/ports" $((GIT_TIMEOUT * 10)) &
    RELAY=$!
    PIDS="$PIDS $RELAY"
    i=0
    until [ -f "$TMP/ports" ]; do
        i=$((i + 1))
        [ $i -lt 300 ] || { echo "the relay did not start" >&2; exit 1; }
        sleep 0.1
    done
    url="http://127.0.0.1:{port}/r0.git"

    main=$(git -C "$OWNED" rev-parse main)
    for n in $CLONES; do clones "clone $n $from" "$n" "$url" refs/heads/main "$main"; done

    # The pushers' commits, each on its branch, in one repository: a push
    # reads it only.
    rm -rf "$TMP/work"
    git clone -q --bare --local "$OWNED" "$TMP/work"
    commits "day-$from" "$main" $(seq 0 $((PUSHES - 1))) | git -C "$TMP/work" fast-import --quiet
    batch "push $PUSHES $from" "$PUSHES" git -C "$TMP/work" push -q "$url" "day-$from-{k}:refs/heads/day-$from-{k}"
    good=0
    k=0
    while [ $k -lt "$PUSHES" ]; do
        want=$(git -C "$TMP/work" rev-parse "day-$from-$k")
        [ "$(git -C "$OWNED" rev-parse -q --verify "refs/heads/day-$from-$k" 2>/dev/null)" != "$want" ] || good=$((good + 1))
        k=$((k + 1))
    done
    landed "push $PUSHES $from" "$PUSHES" "$good"
    settle

    # The fetchers hold what the server holds; then main moves.
    rm -rf "$TMP/f"
    mkdir "$TMP/f"
    k=0
    while [ $k -lt "$FETCHES" ]; do
        git clone -q --bare --local "$OWNED" "$TMP/f/$k"
        k=$((k + 1))
    done
    commits main "$main" | git -C "$TMP/work" fast-import --quiet --force
    git -C "$TMP/work" push -q "http://127.0.0.1:$PORT/r0.git" main
    main=$(git -C "$TMP/work" rev-parse main)
    settle
    batch "fetch $FETCHES $from" "$FETCHES" git -C "$TMP/f/{k}" fetch -q "$url" "+refs/heads/*:refs/remotes/origin/*"
    good=0
    k=0
    while [ $k -lt "$FETCHES" ]; do
        [ "$(git -C "$TMP/f/$k" rev-parse -q --verify refs/remotes/origin/main 2>/dev/null)" != "$main" ] || good=$((good + 1))
        k=$((k + 1))
    done
    landed "fetch $FETCHES $from" "$FETCHES" "$good"
    rm -rf "$TMP/f" "$TMP/work"
    settle

    # People cloning git's own history at once.
    [ "$HISTORY_CLONES" = 0 ] || clones "history $HISTORY_CLONES $from" "$HISTORY_CLONES" \
        "http://127.0.0.1:{port}/git.git" HEAD "$(git -C "$GIT_COPY" rev-parse HEAD)"

    kill "$RELAY" 2>/dev/null || true
    wait "$RELAY" 2>/dev/null || true
}

t=0
for target in "$@"; do
    t=$((t + 1))
    server_bin "$target"
    LABEL=$(label "$target")
    for W in $WORKERS; do
        name="day$t-$W"
        server_name=$name
        opts=""
        [ "$W" = default ] || opts="--nproc $W"
        # The schema comes from the server itself; the day's repository is
        # written in while it is stopped (bench/owned_seed.py: "r0", every
        # access public, its files linked to DAY_REPO's, which a push only
        # adds to).
        start_server "$name" $opts >/dev/null
        kill "$(cat "$TMP/$name.pid")"
        wait "$(cat "$TMP/$name.pid")" 2>/dev/null || true
        rm -f "$TMP/$name.pid"
        python3 -I "$HERE/owned_seed.py" "$TMP/$name/data/morvane.kevra.db" "$TMP/$name/owned" 1 "$DAY_REPO" \
            "$SECRET" "$TMP/$name.cookie"
        OWNED=$(find "$TMP/$name/owned" -mindepth 1 -maxdepth 1 -type d | head -1)
        PORT=$(start_server "$name" $opts --mirror "$(mirror_arg "$name" git "$GIT_COPY")")
        SERVER_PID=$(cat "$TMP/$name.pid")
        wait_served "$PORT" /r0/
        wait_served "$PORT" "/git/commit/$(git -C "$GIT_COPY" rev-parse HEAD).txt"
        settled=$(python3 -I "$HERE/costly_load.py" quiet "$SERVER_PID" "$QUIET")
        if [ "$W" = default ]; then
            W=$(sed -n 's/.*started pool with \([0-9]*\).*/\1/p' "$TMP/$name.log" | head -1)
            [ -n "$W" ] || W=default
        fi
        echo "server $LABEL ($BIN), $W workers on cores ${SERVER_CPUS:-any}, load on ${LOAD_CPUS:-any};" \
            "start-up settled in $settled s; loadavg $(loadavg)"
        for from in $FROM; do day "$from"; done
        for n in $VISITORS; do
            $LOAD visit "$PORT" "$n" "$VISIT_PAGES" "$VISIT_SECONDS" "$SEED" "$TMP/visit.txt" "$TMP/pages.txt"
            sed "s|^|page $W visitors-$n $LABEL |" "$TMP/visit.txt" >>"$RESULTS"
            awk -v n="$n" '$1 == "all" { printf "  %-16s %3d of %3d pages failed (%d answered 503), p50 %s ms, p99 %s ms\n",
                "visitors " n, $2 - $3, $2, $4, $6, $7 }' "$TMP/visit.txt"
            settle
        done
        echo "  loadavg at the end $(loadavg)"
        kill "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
        [ -z "${KEEP_LOGS:-}" ] || cp "$TMP/$server_name.log" "$KEEP_LOGS/$LABEL-$W.log"
        rm -f "$TMP/$name.pid"
        rm -rf "$TMP/$name"
    done
done

# The tables: each build beside REF's, case by case.
ref=$(t=0; for target in "$@"; do t=$((t + 1)); [ $t != "$REF" ] || label "$target"; done)
labels=$(for target in "$@"; do label "$target"; done | tr '\n' ' ')
echo
echo "Git batches: failed/count and seconds a batch (its ratio to $ref's)"
awk -v labels="$labels" -v ref="$ref" '
    $1 == "git" {
        k = $2 SUBSEP $3 " " $4 " " $5
        if (!(k in seen)) { seen[k] = 1; rows[++n] = k }
        cell[k, $6] = $7 "/" $8; wall[k, $6] = $9
    }
    END {
        m = split(labels, b, " ")
        printf "| workers | case |"; for (i = 1; i <= m; i++) printf " %s |", b[i]; printf "\n"
        printf "|---|---|"; for (i = 1; i <= m; i++) printf "---|"; printf "\n"
        for (r = 1; r <= n; r++) {
            split(rows[r], kw, SUBSEP)
            printf "| %s | %s |", kw[1], kw[2]
            for (i = 1; i <= m; i++) {
                c = rows[r] SUBSEP b[i]
                if (!(c in cell)) { printf " - |"; continue }
                printf " %s, %.1f s", cell[c], wall[c]
                rw = wall[rows[r], ref]
                if (b[i] != ref && rw > 0) printf " (%.2f)", wall[c] / rw
                printf " |"
            }
            printf "\n"
        }
    }' "$RESULTS"
echo
echo "Pages of polite visitors: failed/pages (503s), p50 and p99 in ms of those answered (p99's ratio to $ref's)"
awk -v labels="$labels" -v ref="$ref" '
    $1 == "page" {
        k = $2 SUBSEP $3 SUBSEP $5
        if (!(k in seen)) { seen[k] = 1; rows[++n] = k }
        c = k SUBSEP $4
        cell[c] = ($6 - $7) "/" $6 " (" $8 ")"; p50[c] = $10; p99[c] = $11
    }
    END {
        m = split(labels, b, " ")
        printf "| workers | visitors | page |"; for (i = 1; i <= m; i++) printf " %s |", b[i]; printf "\n"
        printf "|---|---|---|"; for (i = 1; i <= m; i++) printf "---|"; printf "\n"
        for (r = 1; r <= n; r++) {
            split(rows[r], kw, SUBSEP)
            sub(/^visitors-/, "", kw[2])
            printf "| %s | %s | %s |", kw[1], kw[2], kw[3]
            for (i = 1; i <= m; i++) {
                c = rows[r] SUBSEP b[i]
                if (!(c in cell)) { printf " - |"; continue }
                printf " %s, %s / %s", cell[c], p50[c], p99[c]
                rc = rows[r] SUBSEP ref
                if (b[i] != ref && (rc in p99) && p99[rc] > 0 && p99[c] != "-") printf " (%.2f)", p99[c] / p99[rc]
                printf " |"
            }
            printf "\n"
        }
    }' "$RESULTS"
echo
echo "Beside $ref's: what failed, the slowest batch and the worst page kind's p99, as ratios"
awk -v labels="$labels" -v ref="$ref" '
    $1 == "git" { k = $2 " workers, " $3 " " $4 " " $5; gitfail[$6] += $7; wall[k, $6] = $9; keys[k] = 1 }
    $1 == "page" {
        if ($5 == "all") pagefail[$4] += $6 - $7
        else { k = $2 " workers, " $3 " " $5; p99[k, $4] = $11; pkeys[k] = 1 }
    }
    END {
        m = split(labels, b, " ")
        for (i = 1; i <= m; i++) {
            worst = 0; wk = "-"; pw = 0; pk = "-"
            for (k in keys)
                if (wall[k, ref] > 0 && wall[k, b[i]] / wall[k, ref] > worst) { worst = wall[k, b[i]] / wall[k, ref]; wk = k }
            for (k in pkeys)
                if (p99[k, ref] > 0 && p99[k, b[i]] != "-" && p99[k, b[i]] / p99[k, ref] > pw) {
                    pw = p99[k, b[i]] / p99[k, ref]; pk = k }
            printf "  %s: %d git transfers and %d pages failed; slowest batch %.2f (%s); worst p99 %.2f (%s)\n",
                b[i], gitfail[b[i]], pagefail[b[i]], worst, wk, pw, pk
        }
    }' "$RESULTS"
if [ -s "$FAILURES" ]; then
    echo
    echo "Failures, by their last line of error:"
    cat "$FAILURES"
fi
