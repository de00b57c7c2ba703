#!/bin/sh
# Load test of the log and tag pages on a big history, next to git doing
# the same work. The repository: bench/make_big_repo.sh's history plus 8
# branches, 1,000 tags (half annotated, some loose) and 3,000 other refs,
# served as a mirror. Through wrk (-t4 -c8, and one connection) it measures:
#   - the first log page, the page "from" the 40,000th first-parent commit,
#     and the htmx rows from that commit;
#   - the tag list;
# and times `git log --first-parent -50` from the same commits with and
# without ref decorations (%D), and `git for-each-ref --sort=-creatordate
# refs/tags`, as the mean of 20 runs each.
#
#   bench/refs_load.sh [build dir] [seconds] [commits] [existing big repo]
#
# The repository is made under a temporary directory unless given (it is
# then copied, never changed); making 50,000 commits takes a few minutes.
set -eu
BUILD=${1:-build}
SECONDS_EACH=${2:-10}
COMMITS=${3:-50000}
SOURCE=${4:-}
BIN="$BUILD/morvane.kevra"
[ -x "$BIN" ] || { echo "no server at $BIN; build first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

. "$(dirname "$0")/server.sh"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
export GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.org GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.org
REPO="$TMP/big.git"
if [ -n "$SOURCE" ]; then
    git clone -q --mirror "$SOURCE" "$REPO"
else
    "$(dirname "$0")/make_big_repo.sh" "$REPO" "$COMMITS" 3000 40 >/dev/null
fi

# The refs: branches and lightweight tags, other refs, then the annotated
# tags in one fast-import run; all packed; then some loose tags of both kinds.
git --git-dir "$REPO" rev-list --first-parent main >"$TMP/chain"
total=$(wc -l <"$TMP/chain")
awk -v total="$total" '
{ id[NR] = $1 }
END {
    for (b = 1; b <= 8; b++) printf "create refs/heads/branch%d %s\n", b, id[1 + (b * 997) % total]
    for (t = 0; t < 500; t++) printf "create refs/tags/light%04d %s\n", t, id[1 + (t * 89) % total]
    for (r = 0; r < 3000; r++) printf "create refs/other/r%04d %s\n", r, id[1 + (r * 13) % total]
}' "$TMP/chain" | git --git-dir "$REPO" update-ref --stdin
awk -v total="$total" '
{ id[NR] = $1 }
END {
    for (t = 0; t < 500; t++) {
        msg = sprintf("release %d", t)
        printf "tag ann%04d\nfrom %s\ntagger Bench <bench@example.org> %d +0000\ndata %d\n%s\n", t, id[1 + (t * 61) % total], 1700000000 + t * 3600, length(msg), msg
    }
}' "$TMP/chain" | git --git-dir "$REPO" fast-import --quiet
git --git-dir "$REPO" pack-refs --all

PORT=$(start_server refs --mirror "big,file://$REPO")
MIRROR="$TMP/refs/mirrors/big.git"
[ -d "$MIRROR" ] || MIRROR=$(find "$TMP/refs/mirrors" -maxdepth 1 -name '*.git' | head -n 1)
# Loose tags in the served copy, read at every request.
for t in 0 1 2 3 4 5 6 7 8 9; do
    git --git-dir "$MIRROR" tag "loose-light$t" "$(sed -n "$((t * 7 + 1))p" "$TMP/chain")"
    git --git-dir "$MIRROR" tag -a -m "loose $t" "loose-ann$t" "$(sed -n "$((t * 11 + 1))p" "$TMP/chain")"
done

head=$(sed -n 1p "$TMP/chain")
deep=$(sed -n 40000p "$TMP/chain")
[ -n "$deep" ] || deep=$(tail -n 1 "$TMP/chain")

run() {
    label=$1
    shift
    for shape in "-t4 -c8" "-t1 -c1"; do
        # shellcheck disable=SC2086
        out=$(wrk $shape -d "${SECONDS_EACH}s" --latency "$@")
        rps=$(echo "$out" | awk '/Requests\/sec/ { print $2 }')
        p50=$(echo "$out" | awk '$1 == "50%" { print $2 }')
        non2xx=$(echo "$out" | awk '/Non-2xx/ { print $NF }')
        printf '%-28s %-8s %10s req/s  p50 %8s%s\n' "$label" "$shape" "$rps" "$p50" "${non2xx:+  non-2xx $non2xx}"
    done
}

base="http://127.0.0.1:$PORT/big"
run "log, first page" "$base/log/"
run "log, from the 40,000th" "$base/log/?from=$deep"
run "log rows (htmx), same" -H "hx-request: true" "$base/log/?from=$deep"
run "tags" "$base/tags/"

# git doing the same work, 20 runs each: the mean in milliseconds.
mean() {
    python3 - "$@" <<'PY'
import subprocess, sys, time
argv = sys.argv[1:]
runs = []
for _ in range(20):
    t = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    runs.append(time.perf_counter() - t)
print(f"{sum(runs) / len(runs) * 1000:8.1f} ms")
PY
}
for from in "$head" "$deep"; do
    printf 'git log -50 from %.8s          %s\n' "$from" \
        "$(mean git --git-dir "$MIRROR" log --first-parent -50 --format='%H %an %ae %ct %s' "$from")"
    printf 'git log -50 %%D from %.8s      %s\n' "$from" \
        "$(mean git --git-dir "$MIRROR" log --first-parent -50 --format='%H %an %ae %ct %s %D' "$from")"
done
printf 'git for-each-ref tags       %s\n' \
    "$(mean git --git-dir "$MIRROR" for-each-ref --sort=-creatordate refs/tags)"
