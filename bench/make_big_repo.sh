#!/bin/sh
# Makes a bare repository of about 50000 commits over a few thousand files,
# fully packed, for build/objects_bench and build/tree_page_bench:
#
#   bench/make_big_repo.sh /tmp/big.git [commits] [files] [folders] [root files] \
#                          [refs] [merge every] [Makefile lines]
#
# Files are spread over [folders] folders at the root (40 by default); the
# first [root files] files (none by default) lie at the root itself, so the
# root holds folders + root files entries (400 and 100 make 500).
#
# Shaped like a real project on request: [refs] tags on commits spread over
# the history, packed into packed-refs as a clone would have them; every
# [merge every]th step a commit on a side branch merged back; a "Makefile"
# of [Makefile lines] lines at the root that later commits change now and
# then. All three are off (0) by default.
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
refs=${6:-0}
mergeevery=${7:-0}
makelines=${8:-0}

if [ -e "$dest" ]; then
    echo "make_big_repo.sh: $dest exists" >&2
    exit 1
fi
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
git init -q --bare -b main "$dest"

awk -v commits="$commits" -v files="$files" -v folders="$folders" -v rootfiles="$rootfiles" \
    -v mergeevery="$mergeevery" -v makelines="$makelines" '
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
# A build file of n lines, the line picked by the revision changed.
function makefile(n, rev,    s, l) {
    s = ""
    for (l = 0; l < n; l++) {
        if (l % 40 == 0) s = s sprintf("\n# section %d: <targets> & \"rules\"\n", l / 40)
        else if (l == (rev * 97) % n && rev > 0) s = s sprintf("obj-%d += changed_in_%d.o\n", l, rev)
        else s = s sprintf("obj-$(CONFIG_ITEM_%d) += item_%d.o\t# line %d\n", l, l, l)
    }
    return s
}
BEGIN {
    ts = 1700000000
    emit("initial import", ts)
    for (f = 0; f < files; f++) {
        c = content(f, 0)
        printf "M 100644 inline %s\ndata %d\n%s\n", path(f), length(c), c
    }
    if (makelines > 0) {
        c = makefile(makelines, 0)
        printf "M 100644 inline Makefile\ndata %d\n%s\n", length(c), c
    }
    seed = 12345
    makerev = 0
    for (i = 1; i < commits; i++) {
        seed = (seed * 1103515245 + 12345) % 2147483648
        f = int(seed / 65536) % files
        rev[f]++
        if (mergeevery > 0 && i % mergeevery == 0) {
            # A side commit from main, merged back by this step.
            printf "commit refs/heads/side\n"
            printf "committer Side <side@example.org> %d +0000\n", ts + 60 * i - 30
            m = sprintf("side work before step %d\n", i)
            printf "data %d\n%s\n", length(m), m
            printf "from refs/heads/main\n"
            printf "M 100644 inline side/notes.txt\ndata %d\n%s\n", length(m), m
            msg = sprintf("merge side into main at step %d\n", i)
            emit(msg, ts + 60 * i)
            printf "merge refs/heads/side\n"
        } else {
            msg = sprintf("change %d: file %d revision %d\n\nA body line.\n", i, f, rev[f])
            emit(msg, ts + 60 * i)
        }
        c = content(f, rev[f])
        printf "M 100644 inline %s\ndata %d\n%s\n", path(f), length(c), c
        if (makelines > 0 && i % 500 == 0) {
            makerev++
            c = makefile(makelines, makerev)
            printf "M 100644 inline Makefile\ndata %d\n%s\n", length(c), c
        }
    }
}' | git -C "$dest" fast-import --quiet

if [ "$refs" -gt 0 ]; then
    # Tags spread evenly over the first-parent history, then packed.
    git -C "$dest" rev-list --first-parent main | awk -v refs="$refs" -v n="$commits" '
        { line[NR] = $0 }
        END {
            step = NR / refs; if (step < 1) step = 1
            for (k = 0; k < refs && int(k * step) + 1 <= NR; k++)
                printf "create refs/tags/v%d.%d.%d %s\n", k / 1000, (k / 10) % 100, k % 10, line[int(k * step) + 1]
        }' | git -C "$dest" update-ref --stdin
    git -C "$dest" pack-refs --all
fi

git -C "$dest" repack -adf -q --window=10 --depth=50
git -C "$dest" count-objects -v
