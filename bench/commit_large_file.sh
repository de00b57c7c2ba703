#!/bin/sh
# The commit page and its other forms over one commit that adds one large
# file of one repeated line, which a push of a few hundred kilobytes brings:
# for each address, the answer's status and size, the wall time, and the
# server's resident memory before the request with its peak during it (the
# peak set back to the present through /proc/PID/clear_refs first).
#
#   bench/commit_large_file.sh [build dir or server binary] [MiB, 50]
#
# Each address is asked once, so every answer is a first visit that runs
# its git. Run it against an earlier build to see the difference:
#   bench/commit_large_file.sh /tmp/earlier/morvane.kevra
set -eu
TARGET=${1:-build}
MIB=${2:-50}
HERE=$(cd "$(dirname "$0")" && pwd)

. "$HERE/server.sh"
server_bin "$TARGET"
git init -q -b main "$TMP/work"
echo "a small file" >"$TMP/work/README"
(cd "$TMP/work" && git add -A && git commit -q -m root)
python3 - "$TMP/work/big.txt" "$MIB" <<'PY'
import sys
line = b"the same line of the large file, again and again\n"
left = int(sys.argv[2]) << 20
with open(sys.argv[1], "wb") as f:
    chunk = line * (1 << 14)
    while left > 0:
        f.write(chunk[:left])
        left -= len(chunk)
PY
(cd "$TMP/work" && git add big.txt && git commit -q -m "one large file" && git repack -adq)
ID=$(git -C "$TMP/work" rev-parse HEAD)
PORT=$(start_server commit --mirror "big,file://$TMP/work")
PID=$(cat "$TMP/commit.pid")
wait_served "$PORT" "/big/commit/$ID.txt"

echo "one commit adding a $MIB MiB file of one line repeated; pack $(du -sh "$TMP/work/.git/objects/pack" | cut -f1); loadavg $(loadavg)"
printf '%-18s %10s %10s %10s %14s %8s\n' address "RSS MiB" "peak MiB" "growth" "answer B" "seconds"
for form in "?diff=unified" "?diff=split" .diff .patch .stat .summary .diffraw .json; do
    echo 5 >"/proc/$PID/clear_refs"
    before=$(kib "$PID" VmRSS)
    out=$($ON_LOAD curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' \
        "http://127.0.0.1:$PORT/big/commit/$ID$form")
    peak=$(kib "$PID" VmHWM)
    set -- $out
    printf '%-18s %10.1f %10.1f %10.1f %14s %8.2f\n' "$form" "$(echo "$before / 1024" | bc -l)" \
        "$(echo "$peak / 1024" | bc -l)" "$(echo "($peak - $before) / 1024" | bc -l)" "$2 ($1)" "$3"
done
echo "git diff-tree -p of the commit: $(git -C "$TMP/work" diff-tree -p "$ID^" "$ID" | wc -c) bytes"
