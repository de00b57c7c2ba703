# mix.sh: the pages a repository's benchmarks read and the scripted mix of
# heavy requests that ages a server, sourced after server.sh; its functions
# read REPO (of shared_repo) and write under TMP.

# first_file NAME...: the first of NAMEs that is a file at HEAD's root, or
# else the first file there.
first_file() {
    for f in "$@"; do
        [ "$(git -C "$REPO" cat-file -t "HEAD:$f" 2>/dev/null)" = blob ] && { echo "$f"; return; }
    done
    git -C "$REPO" ls-tree --name-only HEAD | while read -r f; do
        [ "$(git -C "$REPO" cat-file -t "HEAD:$f")" = blob ] && { echo "$f"; break; }
    done
}

# largest_commit COUNT [rev-list options...]: of the last COUNT commits
# that rev-list gives from HEAD, the one that changes the most files
# against its first parent (a root commit counts as changing none).
largest_commit() {
    n=$1
    shift
    git -C "$REPO" rev-list "$@" -n "$n" HEAD | while read -r c; do
        echo "$(git -C "$REPO" diff-tree --no-commit-id -r --name-only "$c^" "$c" 2>/dev/null | wc -l) $c"
    done | sort -rn | head -1 | cut -d' ' -f2
}

# pick_paths: what the pages and the mix read, each kept when already set:
# BLOB_PATH (the first of some usual names at the root), BLAME_PATH (the
# same), HEAVY_PATHS (whichever of Makefile, diff.c and builtin/log.c there
# are; else BLOB_PATH), SEARCH (a word most code holds), HEAD_ID, and MERGE,
# the largest of the last 50 merges on HEAD (empty when there is none).
pick_paths() {
    BLOB_PATH=${BLOB_PATH:-$(first_file Makefile README.md README)}
    BLAME_PATH=${BLAME_PATH:-$BLOB_PATH}
    HEAVY_PATHS=${HEAVY_PATHS:-$(for f in Makefile diff.c builtin/log.c; do
        git -C "$REPO" cat-file -e "HEAD:$f" 2>/dev/null && echo "$f"; done)}
    [ -n "$HEAVY_PATHS" ] || HEAVY_PATHS=$BLOB_PATH
    SEARCH=${SEARCH:-return}
    HEAD_ID=$(git -C "$REPO" rev-parse HEAD)
    MERGE=${MERGE-$(largest_commit 50 --merges)}
}

# run_mix NAME PORT PASSES: our server NAME (of serve_shared) on PORT serves
# PASSES passes of the heavy mix, eight requests at a time: the history
# page and its text of HEAVY_PATHS, the blame page of BLAME_PATH, code
# search for SEARCH, the .tar.gz of HEAD, MERGE's commit page, the log,
# and blob and plain pages of up to 100 files, each a different object.
# Prints how many answers of each status came, and lists any but 200.
run_mix() {
    mname=$1
    mport=$2
    passes=$3
    {
        for f in $HEAVY_PATHS; do
            echo "/$mname/history/-/$f"
            echo "/$mname/history/-/$f text"
        done
        echo "/$mname/blame/-/$BLAME_PATH"
        echo "/$mname/search/-/?q=$SEARCH"
        echo "/$mname/commit/$HEAD_ID.tar.gz"
        [ -z "$MERGE" ] || echo "/$mname/commit/$MERGE"
        echo "/$mname/log/"
        git -C "$REPO" ls-tree -r --name-only HEAD | awk 'NR % 17 == 1' | head -100 | while read -r f; do
            echo "/$mname/tree/-/$f"
            echo "/$mname/plain/-/$f"
        done
    } >"$TMP/mix.one"
    : >"$TMP/mix"
    p=0
    while [ "$p" -lt "$passes" ]; do
        # Each pass in its own order, so that heavy requests meet each other
        # and the light ones in different ways.
        awk -v seed="$p" 'BEGIN {srand(seed)} {print rand() "\t" $0}' "$TMP/mix.one" | sort | cut -f2- >>"$TMP/mix"
        p=$((p + 1))
    done
    start=$(date +%s)
    # shellcheck disable=SC2016
    $ON_LOAD xargs -P 8 -L 1 sh -c '
        if [ "${2:-}" = text ]; then h="accept: text/plain"; else h="x-mix: 1"; fi
        curl -s -o /dev/null -H "$h" -w "%{http_code} $1\n" --max-time 300 "http://127.0.0.1:$0$1"' "$mport" \
        <"$TMP/mix" >"$TMP/mix.codes"
    echo "mix: $(wc -l <"$TMP/mix") requests in $(($(date +%s) - start)) s, answers:" \
        "$(cut -d' ' -f1 "$TMP/mix.codes" | sort | uniq -c | awk '{printf "%s x%s ", $2, $1}')"
    grep -v '^200 ' "$TMP/mix.codes" | sort | uniq -c | sed 's/^/  not 200: /' || true
}

# memline PID: a server's anonymous memory and number of mappings.
memline() { echo "anonymous $(anon_kb "$1") KiB, $(maps_count "$1") mappings"; }
