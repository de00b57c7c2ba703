#!/bin/sh
# The server's memory over the commit page of a commit that changes many
# large files: for each layout, the resident memory before the request and
# its peak during it (the peak set back to the present through
# /proc/PID/clear_refs first), the growth and the page's size. The commit
# changes one line in the middle of each of N files of K KiB, so git's diff
# is small while the split layout reads both versions of every file: its
# growth shows whether the versions go with their sections or stay until
# the page ends (2 x N x K KiB).
#
#   bench/commit_memory.sh [build dir or server binary] [N, 600] [K, 160]
#
# Run it against an earlier build to see the difference:
#   bench/commit_memory.sh /tmp/earlier/morvane.kevra
set -eu
TARGET=${1:-build}
N=${2:-600}
K=${3:-160}
HERE=$(cd "$(dirname "$0")" && pwd)

. "$HERE/server.sh"
server_bin "$TARGET"
git init -q -b main "$TMP/work"
python3 - "$TMP/work" "$N" "$K" <<'PY'
import os, sys
work, n, k = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(work + "/d", exist_ok=True)
for i in range(n):
    with open("%s/d/f%05d.txt" % (work, i), "w") as f:
        for j in range((k << 10) // 32):
            f.write("file %05d line %019d\n" % (i, j))
PY
(cd "$TMP/work" && git add -A && git commit -q -m base)
python3 - "$TMP/work" "$N" <<'PY'
import sys
work, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    path = "%s/d/f%05d.txt" % (work, i)
    with open(path) as f:
        lines = f.read().split("\n")
    lines[len(lines) // 2] = "changed"
    with open(path, "w") as f:
        f.write("\n".join(lines))
PY
(cd "$TMP/work" && git commit -q -am change && git repack -adq)
ID=$(git -C "$TMP/work" rev-parse HEAD)
PORT=$(start_server commit --mirror "big,file://$TMP/work")
PID=$(cat "$TMP/commit.pid")
wait_served "$PORT" "/big/commit/$ID.txt"

echo "$N files of $K KiB, one line changed in each; pack $(du -sh "$TMP/work/.git/objects/pack" | cut -f1); loadavg $(loadavg)"
printf '%-8s %10s %10s %10s %12s\n' layout "RSS MiB" "peak MiB" "growth" "answer B"
# Each layout twice: the second visit takes git's output from the cache.
for layout in unified split unified split; do
    echo 5 >"/proc/$PID/clear_refs"
    before=$(kib "$PID" VmRSS)
    out=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$PORT/big/commit/$ID?diff=$layout")
    peak=$(kib "$PID" VmHWM)
    printf '%-8s %10.1f %10.1f %10.1f %12s\n' "$layout" "$(echo "$before / 1024" | bc -l)" \
        "$(echo "$peak / 1024" | bc -l)" "$(echo "($peak - $before) / 1024" | bc -l)" "${out#* } (${out%% *})"
done
