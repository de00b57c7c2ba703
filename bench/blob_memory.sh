#!/bin/sh
# The server's memory over large files: for each address below, the
# server's resident memory before the request and its peak during it (the
# peak is set back to the present with /proc/PID/clear_refs first), the
# growth, the answer's size and the wall time. The files, in one commit of
# a repository served as a mirror:
#   text.txt      SIZE MiB of numbered text lines (36 bytes each)
#   newlines.txt  16 MiB of empty lines, which a push of some 16 KB brings
#   delta.txt     80 MiB of text, its earlier version stored as a delta
# and the addresses: each file's blob page, the blame pages of text.txt and
# newlines.txt, and text.txt and delta.txt as plain files. A delta past the
# whole-object bound (64 MiB) is rebuilt through private temporary files
# rather than in memory.
#
#   bench/blob_memory.sh [build dir or server binary] [SIZE in MiB, 256]
#
# Every file here is past the bound on the files the pages show
# (pages/file_page.h), so the blob and blame pages answer the short page
# that links the plain file. To measure what the pages cost when they show
# such files, raise the bound:
#   MK_SHOWN_FILE_BOUND=1073741824,4294967295 bench/blob_memory.sh
# (the blame pages then run git blame over millions of lines: minutes).
#
# Run it against an earlier build to see the difference:
#   bench/blob_memory.sh /tmp/earlier/morvane.kevra
set -eu
TARGET=${1:-build}
SIZE=${2:-256}
HERE=$(cd "$(dirname "$0")" && pwd)

. "$HERE/server.sh"
server_bin "$TARGET"
git init -q -b main "$TMP/work"
python3 - "$TMP/work" "$SIZE" <<'PY'
import sys
work, mib = sys.argv[1], int(sys.argv[2])
with open(work + "/text.txt", "w") as f:
    n, total = 0, 0
    while total < mib << 20:
        line = "line %026d of the file\n" % n
        f.write(line)
        total += len(line)
        n += 1
with open(work + "/newlines.txt", "w") as f:
    f.write("\n" * (16 << 20))
with open(work + "/delta.txt", "w") as f:
    for n in range(80 << 20 >> 5):
        f.write("delta line %020d\n" % n)
PY
(cd "$TMP/work" && git add -A && git commit -q -m "large files" && echo "one more line" >>delta.txt &&
    git commit -q -am "delta.txt grows" && git -c core.bigFileThreshold=100m repack -adf -q)
git -C "$TMP/work" cat-file --batch-check='%(objectname) %(objectsize) %(deltabase) %(rest)' <<EOF
$(git -C "$TMP/work" rev-parse HEAD:delta.txt) delta.txt now
$(git -C "$TMP/work" rev-parse HEAD~1:delta.txt) delta.txt before
EOF
PORT=$(start_server blob --mirror "big,file://$TMP/work")
PID=$(cat "$TMP/blob.pid")
wait_served "$PORT" /big/plain/main/newlines.txt

printf '%-32.32s %10s %10s %10s %12s %8s\n' address "RSS MiB" "peak MiB" "growth" "answer B" "seconds"
# Git keeps the newer delta.txt whole and the earlier one as a delta of it.
EARLIER=$(git -C "$TMP/work" rev-parse HEAD~1)
for path in big/plain/main/text.txt big/tree/main/text.txt big/tree/main/newlines.txt \
    big/blame/main/text.txt big/blame/main/newlines.txt \
    "big/plain/$EARLIER/delta.txt" "big/tree/$EARLIER/delta.txt"; do
    echo 5 >"/proc/$PID/clear_refs"
    before=$(kib "$PID" VmRSS)
    start=$(date +%s%N)
    out=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$PORT/$path")
    end=$(date +%s%N)
    peak=$(kib "$PID" VmHWM)
    printf '%-32.32s %10.1f %10.1f %10.1f %12s %8.2f\n' "$path" "$(echo "$before / 1024" | bc -l)" \
        "$(echo "$peak / 1024" | bc -l)" "$(echo "($peak - $before) / 1024" | bc -l)" "${out#* } (${out%% *})" \
        "$(echo "($end - $start) / 1000000000" | bc -l)"
done
curl -s -o /dev/null -w 'robots.txt afterwards: %{http_code}\n' "http://127.0.0.1:$PORT/robots.txt"
