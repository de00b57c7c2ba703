#!/bin/sh
# Makes a bare repository of about 50000 commits over a few thousand files,
# fully packed, for build/objects_bench and build/tree_page_bench:
#
#   bench/make_big_repo.sh /tmp/big.git [commits] [files] [folders] [root files]
#
# Files are spread over [folders] folders at the root (40 by default); the
# first [root files] files (none by default) lie at the root itself, so the
# root holds folders + root files entries (400 and 100 make 500).
#
# The history comes from git fast-import: one commit adding every file, then
# one commit per step changing one line of one file, so the pack holds long
# delta chains of blobs and trees as real histories do. Only git and awk are
# needed; the result is the same on every run.
set -eu

dest=${1:?usage: make_big_repo.sh <new bare repository> [commits] [files] [folders] [root files]}
commits=${2:-50000}
files=${3:-3000}
folders=${4:-40}
rootfiles=${5:-0}

if [ -e "$dest" ]; then
    echo "make_big_repo.sh: $dest exists" >&2
    exit 1
fi
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
git init -q --bare -b main "$dest"

awk -v commits="$commits" -v files="$files" -v folders="$folders" -v rootfiles="$rootfiles" '
function path(f) {
    if (f < rootfiles) return sprintf("file%04d.txt", f)
    return folders <= 100 ? sprintf("d%02d/file%04d.txt", f % folders, f) : sprintf("d%03d/file%04d.txt", f % folders, f)
}
# 30 lines; the line picked by the revision carries it.
function content(f, rev,    s, l) {
    s = ""
    for (l = 0; l < 30; l++) {
        if (l == rev % 30 && rev > 0) s = s sprintf("file %d line %d changed in revision %d\n", f, l, rev)
        else s = s sprintf("file %d line %d of the text that stays the same across revisions\n", f, l)
    }
    return s
}
function emit(msg, ts) {
    printf "commit refs/heads/main\n"
    printf "committer Bench <bench@example.org> %d +0000\n", ts
    printf "data %d\n%s\n", length(msg), msg
}
BEGIN {
    ts = 1700000000
    emit("initial import", ts)
    for (f = 0; f < files; f++) {
        c = content(f, 0)
        printf "M 100644 inline %s\ndata %d\n%s\n", path(f), length(c), c
    }
    seed = 12345
    for (i = 1; i < commits; i++) {
        seed = (seed * 1103515245 + 12345) % 2147483648
        f = int(seed / 65536) % files
        rev[f]++
        msg = sprintf("change %d: file %d revision %d\n\nA body line.\n", i, f, rev[f])
        emit(msg, ts + 60 * i)
        c = content(f, rev[f])
        printf "M 100644 inline %s\ndata %d\n%s\n", path(f), length(c), c
    }
}' | git -C "$dest" fast-import --quiet

git -C "$dest" repack -adf -q --window=10 --depth=50
git -C "$dest" count-objects -v
