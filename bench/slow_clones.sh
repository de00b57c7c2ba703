#!/bin/sh
# Clones whose clients read slowly beside clones whose clients read at
# once, build beside build: does every slow clone get through, and what do
# the fast ones pay meanwhile?
#   slow  SLOW (2) `git clone --bare` at once of git's own history
#         (GIT_COPY of GIT_SOURCE, as bench/server.sh has it: about 315 MiB
#         of pack), each through a relay of bench/costly_load.py that passes
#         the server's answer on at RATE bytes a second (4,000,000: over a
#         minute a clone) from a small receive buffer, each from an address
#         of its own (127.0.0.2, .3, ...): people far away;
#   fast  FAST (4) clones at once, begun FAST_AFTER (10) seconds after the
#         slow ones, once their packs are under way, straight from 127.0.0.1
#         (one client, as a CI): of the same history (FAST_REPO=git) or of
#         the day's repository (FAST_REPO=day: bench/ordinary_day.sh's,
#         DAY_REPO, kept between runs when given; about 28 MiB of pack).
#         FAST_CLIENT=reader (the default) asks what `git clone` asks and
#         reads the pack at once, throwing it away (bench/costly_load.py
#         clone): the server never waits on it, and it holds whatever it
#         takes for its whole answer. FAST_CLIENT=git is `git clone --bare`,
#         whose indexing on the load's cores may read more slowly than the
#         server writes: the server then waits on fast clients too.
# The server serves both as mirrors of themselves, with each of PLACES:
# "1" (MK_COSTLY_PLACES=1, one place for costly work) and "default" (as
# many as its workers give); WORKERS workers ("default": no --nproc, as
# many as the machine has processors, or a count), started afresh for each,
# on SERVER_CPUS; the git clients and the relay run on LOAD_CPUS
# (bench/server.sh). Before its case the server settles from its start-up
# (at most QUIET seconds; bench/costly_load.py quiet).
#
# A git clone counts when its HEAD is the server's, a reader's when its
# pack ended whole; anything else is a failure
# (a git error, a refusal, no end within GIT_TIMEOUT seconds), and its last
# line of error is listed. A slow clone that failed is "cut". A clone's
# time runs from its batch's start to its end. The server's log lines about
# answers cut and places refused are counted and listed.
#
# The table at the end sets each build beside the build REF (the first
# given unless set): the slowest slow clone's and the slowest fast clone's
# times as ratios to REF's. Builds are named by their folder (the one above
# a "build" folder); a build without costly places (cd93777) runs every
# PLACES all the same, as it would have any other day.
#
#   bench/slow_clones.sh [build dir or server binary]...
#   bench/build_commit.sh cd93777; bench/build_commit.sh 054e180
#   GIT_COPY=/tmp/git.git bench/slow_clones.sh \
#       /work/bench-builds/cd93777/build /work/bench-builds/054e180/build build
#   FAST_REPO=day DAY_REPO=/tmp/day.git SLOW=1 FAST=2 PLACES=1 \
#       bench/slow_clones.sh /work/bench-builds/cd93777/build build
#
# KEEP_LOGS, when set, is a folder each server's log is copied into as it
# stops (BUILD-PLACES.log).
#
# A case takes as long as its slowest clone, some 90 s at 4 MB/s, and its
# settling: two cases a build, some minutes, beside the copy of git's
# history (some minutes, kept when named). The clones of a case are on
# disk at once: (SLOW + FAST) copies of the history, 2 GiB by default.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/server.sh"

SLOW=${SLOW:-2}
FAST=${FAST:-4}
FAST_AFTER=${FAST_AFTER:-10}
FAST_REPO=${FAST_REPO:-git}
FAST_CLIENT=${FAST_CLIENT:-reader}
RATE=${RATE:-4000000}
PLACES=${PLACES:-1 default}
WORKERS=${WORKERS:-default}
GIT_TIMEOUT=${GIT_TIMEOUT:-900}
QUIET=${QUIET:-120}
REF=${REF:-1}
LOAD="$ON_LOAD python3 -I $HERE/costly_load.py"

git_history
echo "slow clones: $GIT_HISTORY"
case $FAST_REPO in
    git) echo "fast clones: the same" ;;
    day)
        day_repo
        echo "fast clones: $DAY_HOLDS"
        ;;
    *) echo "FAST_REPO is git or day" >&2; exit 1 ;;
esac
case $FAST_CLIENT in
    reader | git) ;;
    *) echo "FAST_CLIENT is reader or git" >&2; exit 1 ;;
esac

RESULTS="$TMP/slow.txt"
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

# counted SIDE EACH DIR REPO: the lines of bench/costly_load.py each in
# EACH, a clone k landed when it ended well and, given DIR, its clone DIR/k
# has REPO's HEAD: "SIDE ok n times" with the times of all, in order of
# their ends, into the results, and each failure's reason into the
# failures.
counted() {
    want=$(git -C "$4" rev-parse HEAD)
    ok=0
    times=""
    while read -r k code seconds why; do
        got=$want
        [ -z "$3" ] || got=$(git -C "$3/$k" rev-parse -q --verify HEAD 2>/dev/null || true)
        if [ "$code" = 0 ] && [ "$got" = "$want" ]; then
            ok=$((ok + 1))
        else
            [ "$code" != 0 ] || why="exit 0, but HEAD is '$got'"
            echo "  $LABEL, $P places, $1 $k after $seconds s: $why" >>"$FAILURES"
        fi
        times="$times $seconds"
    done <"$2"
    times=$(echo "$times" | tr ' ' '\n' | grep . | sort -g | tr '\n' ' ')
    echo "$1 $P $LABEL $ok $(wc -l <"$2") $times" >>"$RESULTS"
    printf '  %-5s %d of %d failed; seconds: %s\n' "$1" $(($(wc -l <"$2") - ok)) "$(wc -l <"$2")" "$times"
}

t=0
for target in "$@"; do
    t=$((t + 1))
    server_bin "$target"
    LABEL=$(label "$target")
    for P in $PLACES; do
        name="slow$t-$P"
        opts=""
        [ "$WORKERS" = default ] || opts="--nproc $WORKERS"
        mirrors="--mirror $(mirror_arg "$name" git "$GIT_COPY")"
        fast_repo=$GIT_COPY
        if [ "$FAST_REPO" = day ]; then
            mirrors="$mirrors --mirror $(mirror_arg "$name" day "$DAY_REPO")"
            fast_repo=$DAY_REPO
        fi
        # The places' count is the process's from its start: given to this
        # server only.
        PORT=$(
            if [ "$P" = default ]; then unset MK_COSTLY_PLACES; else export MK_COSTLY_PLACES="$P"; fi
            start_server "$name" $opts $mirrors
        )
        SERVER_PID=$(cat "$TMP/$name.pid")
        wait_served "$PORT" "/git/commit/$(git -C "$GIT_COPY" rev-parse HEAD).txt"
        [ "$FAST_REPO" != day ] || wait_served "$PORT" "/day/commit/$(git -C "$DAY_REPO" rev-parse HEAD).txt"
        settled=$(python3 -I "$HERE/costly_load.py" quiet "$SERVER_PID" "$QUIET")
        pool=$(sed -n 's/.*started pool with \(.*\)/\1/p' "$TMP/$name.log" | head -1)
        echo "server $LABEL ($BIN), places $P (pool: $pool) on cores ${SERVER_CPUS:-any}," \
            "load on ${LOAD_CPUS:-any}; start-up settled in $settled s; loadavg $(loadavg)"

        rm -f "$TMP/ports"
        # The relay outlives the clones' bound, then ends by itself.
        $LOAD relay "$PORT" many "$SLOW" "$TMP/ports" $((GIT_TIMEOUT * 2)) "$RATE" &
        RELAY=$!
        PIDS="$PIDS $RELAY"
        i=0
        until [ -f "$TMP/ports" ]; do
            i=$((i + 1))
            [ $i -lt 300 ] || { echo "the relay did not start" >&2; exit 1; }
            sleep 0.1
        done
        echo "$PORT" >"$TMP/direct"
        rm -rf "$TMP/s" "$TMP/f"
        mkdir "$TMP/s" "$TMP/f"
        $LOAD each "$SLOW" "$GIT_TIMEOUT" "$TMP/ports" "$TMP/slow-each.txt" \
            git clone -q --bare "http://127.0.0.1:{port}/git.git" "$TMP/s/{k}" &
        SLOWS=$!
        PIDS="$PIDS $SLOWS"
        sleep "$FAST_AFTER"
        fast_dir=""
        if [ "$FAST" = 0 ]; then
            :
        elif [ "$FAST_CLIENT" = git ]; then
            fast_dir=$TMP/f
            $LOAD each "$FAST" "$GIT_TIMEOUT" "$TMP/direct" "$TMP/fast-each.txt" \
                git clone -q --bare "http://127.0.0.1:{port}/$FAST_REPO.git" "$TMP/f/{k}"
        else
            $LOAD each "$FAST" "$GIT_TIMEOUT" "$TMP/direct" "$TMP/fast-each.txt" \
                python3 -I "$HERE/costly_load.py" clone "{port}" "/$FAST_REPO.git"
        fi
        wait "$SLOWS"
        kill "$RELAY" 2>/dev/null || true
        wait "$RELAY" 2>/dev/null || true

        counted slow "$TMP/slow-each.txt" "$TMP/s" "$GIT_COPY"
        [ "$FAST" = 0 ] || counted fast "$TMP/fast-each.txt" "$fast_dir" "$fast_repo"
        rm -rf "$TMP/s" "$TMP/f"
        # What the server said of answers cut and requests refused, each
        # kind once with its count (names in quotes told apart no more).
        cuts=$(grep -c "cut: " "$TMP/$name.log" || true)
        refusals=$(grep -c "costly work at its bound" "$TMP/$name.log" || true)
        echo "log $P $LABEL $cuts $refusals" >>"$RESULTS"
        echo "  log: $cuts answers cut, $refusals episodes of refusals; loadavg at the end $(loadavg)"
        grep -e "cut: " -e "costly work at its bound" -e "answered 503" "$TMP/$name.log" |
            sed -e "s/^[^a-z]*//" -e "s/'[^']*'/'...'/g" | sort | uniq -c |
            sed "s|^ *\([0-9]*\) |  $LABEL, $P places, the log, \1 x |" >>"$FAILURES" || true

        kill "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
        [ -z "${KEEP_LOGS:-}" ] || cp "$TMP/$name.log" "$KEEP_LOGS/$LABEL-$P.log"
        rm -f "$TMP/$name.pid"
        rm -rf "$TMP/$name"
    done
done

# The table: each build beside REF's, places by places.
ref=$(t=0; for target in "$@"; do t=$((t + 1)); [ $t != "$REF" ] || label "$target"; done)
labels=$(for target in "$@"; do label "$target"; done | tr '\n' ' ')
echo
echo "Slow clones (at $RATE bytes/s) beside fast ones ($FAST_CLIENT of $FAST_REPO): cut or failed/count, seconds each" \
    "(the slowest's ratio to $ref's), the server's log"
awk -v labels="$labels" -v ref="$ref" -v places="$PLACES" '
    $1 == "slow" || $1 == "fast" {
        c = $2 SUBSEP $3
        cell[$1, c] = ($5 - $4) "/" $5
        s = ""; for (i = 6; i <= NF; i++) s = s (i > 6 ? " " : "") $i
        secs[$1, c] = s; most[$1, c] = $NF
        if ($1 == "fast") { n = NF - 5; mid[c] = $(6 + int((n - 1) / 2)) }
    }
    $1 == "log" { logs[$2 SUBSEP $3] = $4 " cut, " $5 " refusals" }
    END {
        m = split(labels, b, " ")
        np = split(places, p, " ")
        print "| places | build | slow cut | slow seconds | fast failed | fast p50 / max s | log |"
        print "|---|---|---|---|---|---|---|"
        for (j = 1; j <= np; j++)
            for (i = 1; i <= m; i++) {
                c = p[j] SUBSEP b[i]
                r = p[j] SUBSEP ref
                if (!(("slow", c) in cell)) continue
                printf "| %s | %s | %s | %s", p[j], b[i], cell["slow", c], secs["slow", c]
                if (b[i] != ref && most["slow", r] > 0) printf " (%.2f)", most["slow", c] / most["slow", r]
                if (("fast", c) in cell) {
                    printf " | %s | %s / %s", cell["fast", c], mid[c], most["fast", c]
                    if (b[i] != ref && most["fast", r] > 0) printf " (%.2f)", most["fast", c] / most["fast", r]
                } else printf " | - | -"
                printf " | %s |\n", logs[c]
            }
    }' "$RESULTS"
if [ -s "$FAILURES" ]; then
    echo
    echo "Failures, by their last line of error, and the server's log:"
    cat "$FAILURES"
fi
