#!/bin/sh
# The code search's gather step against `git grep --threads 1 -P -n -I`,
# one thread against one process, in interleaved rounds on one core:
#
#   bench/code_search_rounds.sh <build dir> <bare repository> [rounds] [core] [pattern...]
#
# Each round runs ours once (build/code_search_bench, three searches, its
# CPU time a search) and git once (user and system time, from
# /usr/bin/time), both pinned to CORE (default 5), so that load elsewhere
# on the machine weighs on both alike. Printed for each pattern: the median
# CPU time of each with the lowest and highest, and the ratio of the
# medians. Patterns by default: a literal and a pattern with classes and a
# repeat. Instructions are the steadier figure on a shared machine; count
# them with callgrind over the same two commands:
#
#   valgrind --tool=callgrind --toggle-collect='mk::gatherCodeSearch*' \
#       build/code_search_bench REPO PATTERN --benchmark_filter=Gather   (three searches)
#   valgrind --tool=callgrind git -C REPO grep --threads 1 -P -n -I -e PATTERN HEAD
set -eu
BUILD=$1
REPO=$(cd "$2" && pwd)
ROUNDS=${3:-7}
CORE=${4:-5}
if [ $# -ge 4 ]; then shift 4; else shift $#; fi
BIN="$BUILD/code_search_bench"
[ -x "$BIN" ] || { echo "no benchmark at $BIN; build first" >&2; exit 1; }
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# "lowest median highest" of the numbers in a file, one a line.
spread() {
    sort -n "$1" | awk '{a[NR] = $1} END {printf "%d %d %d", a[1], a[int((NR + 1) / 2)], a[NR]}'
}

run_rounds() {
    q=$1
    : >"$TMP/ours"
    : >"$TMP/git"
    r=0
    while [ $r -lt "$ROUNDS" ]; do
        # The CSV row's fourth field is the CPU time an iteration, in ms.
        taskset -c "$CORE" "$BIN" "$REPO" "$q" --benchmark_filter='BM_GatherCodeSearch' \
            --benchmark_format=csv 2>/dev/null | awk -F, '/^"BM_GatherCodeSearch/ {printf "%d\n", $4}' >>"$TMP/ours"
        { /usr/bin/time -f '%U %S' taskset -c "$CORE" git -C "$REPO" grep --threads 1 -P -n -I -e "$q" HEAD \
              >/dev/null; } 2>&1 | tail -1 | awk '{printf "%d\n", ($1 + $2) * 1000}' >>"$TMP/git"
        r=$((r + 1))
    done
    set -- $(spread "$TMP/ours")
    ours_lo=$1 ours=$2 ours_hi=$3
    set -- $(spread "$TMP/git")
    git_lo=$1 git=$2 git_hi=$3
    echo "pattern: $q ($ROUNDS rounds on core $CORE, CPU time of one search)"
    printf '  %-26s %6d ms (%d..%d)\n' "ours, gather" "$ours" "$ours_lo" "$ours_hi"
    printf '  %-26s %6d ms (%d..%d)\n' "git grep --threads 1" "$git" "$git_lo" "$git_hi"
    awk -v a="$ours" -v b="$git" 'BEGIN {if (b > 0) printf "  ratio of medians           %.3f\n", a / b}'
}

if [ $# -eq 0 ]; then
    set -- 'memcpy' 'static\s+int\s+\w+\('
fi
for q in "$@"; do run_rounds "$q"; done
