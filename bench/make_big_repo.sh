#!/bin/sh
# Makes a bare repository shaped like a real project's, fully packed, for
# the benchmarks (build/objects_bench, build/tree_page_bench,
# bench/tree_vs_cgit.sh, bench/clone_throughput.sh):
#
#   bench/make_big_repo.sh /tmp/big.git [commits] [files] [folders] [root files] \
#       [merge every] [tag every] [still files] [commit-graph] [Makefile lines]
#
# Files are spread over [folders] folders at the root (40 by default); the
# first [root files] files (none by default) lie at the root itself, so the
# root holds folders + root files entries (400 and 100 make 500). The first
# [still files] of the root files (none by default) are never changed after
# the first commit, as a licence or a .gitignore is not: finding their last
# commit takes the whole history.
#
# The history comes from git fast-import: one commit adding every file, then
# one commit per step changing one line of one file, so the pack holds long
# delta chains of blobs and trees as real histories do. Every [merge every]
# steps (0: never) a topic branch forks from main, makes three commits of
# its own while main goes on for five more steps, and comes back in a merge
# commit; each topic branch stays as a ref. Every [tag every] steps (0:
# never) main's commit gets a tag. So 50000 steps with a merge every 25 and
# a tag every 25 make about 58000 commits and 4000 refs. The refs are
# packed, as a real server's are. Only git and awk are needed; the result is
# the same on every run. fast-import grows and shrinks its heap by a system
# call per object, which on a busy machine made it fifteen times slower:
# the allocator is told to keep what it takes. [commit-graph] is none (the
# default), plain (git gc's default) or filters (with changed-path Bloom
# filters, as `git commit-graph write --changed-paths` makes). [Makefile
# lines] (0, none, by default) adds a "Makefile" of that many lines at the
# root, which every 500th step of main changes one line of, as a build file
# is: a long file with a long delta chain.
set -eu

dest=${1:?usage: make_big_repo.sh <new bare repository> [commits] [files] [folders] [root files] [merge every] [tag every] [still files] [commit-graph] [Makefile lines]}
commits=${2:-50000}
files=${3:-3000}
folders=${4:-40}
rootfiles=${5:-0}
mergeevery=${6:-0}
tagevery=${7:-0}
still=${8:-0}
graph=${9:-none}
makelines=${10:-0}

if [ -e "$dest" ]; then
    echo "make_big_repo.sh: $dest exists" >&2
    exit 1
fi
if [ "$still" -gt "$rootfiles" ] || [ "$still" -ge "$files" ]; then
    echo "make_big_repo.sh: [still files] must be within [root files] and below [files]" >&2
    exit 1
fi
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
git init -q --bare -b main "$dest"

awk -v commits="$commits" -v files="$files" -v folders="$folders" -v rootfiles="$rootfiles" \
    -v mergeevery="$mergeevery" -v tagevery="$tagevery" -v still="$still" -v makelines="$makelines" '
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
function pick() {
    seed = (seed * 1103515245 + 12345) % 2147483648
    return still + int(seed / 65536) % (files - still)
}
# A commit header on `ref` with the next mark; its first parent is the
# ref tip unless `from` is given.
function emit(ref, msg, from, merge) {
    mark++
    ts += 60
    printf "commit %s\nmark :%d\n", ref, mark
    printf "committer Bench <bench@example.org> %d +0000\n", ts
    printf "data %d\n%s\n", length(msg), msg
    if (from != "") printf "from :%d\n", from
    if (merge != "") printf "merge :%d\n", merge
}
function change(f, rev,    c) {
    c = content(f, rev)
    printf "M 100644 inline %s\ndata %d\n%s\n", path(f), length(c), c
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
    seed = 12345
    emit("refs/heads/main", "initial import", "", "")
    for (f = 0; f < files; f++) change(f, 0)
    if (makelines > 0) {
        c = makefile(makelines, 0)
        printf "M 100644 inline Makefile\ndata %d\n%s\n", length(c), c
    }
    mainTip = mark
    topic = 0      # topics made so far
    mergeAt = 0    # the step at which the open topic comes back; 0: none open
    for (i = 1; i < commits; i++) {
        if (mergeAt == i) {
            emit("refs/heads/main", sprintf("Merge branch topic/%d\n", topic), mainTip, topicTip)
            for (k = 0; k < ntopic; k++) change(topicFile[k], topicRev[k])
            mainTip = mark
            mergeAt = 0
        } else {
            if (mergeevery > 0 && mergeAt == 0 && i % mergeevery == 0) {
                topic++
                ntopic = 0
                for (k = 0; k < 3; k++) {
                    f = pick()
                    rev[f]++
                    emit(sprintf("refs/heads/topic/%d", topic), sprintf("topic %d: file %d revision %d\n\nOn the topic.\n", topic, f, rev[f]), k == 0 ? mainTip : "", "")
                    change(f, rev[f])
                    topicFile[ntopic] = f
                    topicRev[ntopic] = rev[f]
                    ntopic++
                }
                topicTip = mark
                mergeAt = i + 5
            }
            f = pick()
            rev[f]++
            emit("refs/heads/main", sprintf("change %d: file %d revision %d\n\nA body line.\n", i, f, rev[f]), mainTip, "")
            change(f, rev[f])
            if (makelines > 0 && i % 500 == 0) {
                makerev++
                c = makefile(makelines, makerev)
                printf "M 100644 inline Makefile\ndata %d\n%s\n", length(c), c
            }
            mainTip = mark
        }
        if (tagevery > 0 && i % tagevery == 0) printf "reset refs/tags/v%d\nfrom :%d\n\n", i / tagevery, mainTip
    }
}' | GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456:glibc.malloc.top_pad=67108864 \
    git -C "$dest" fast-import --quiet

git -C "$dest" pack-refs --all
git -C "$dest" repack -adf -q --window=10 --depth=50
case $graph in
    none) ;;
    plain) git -C "$dest" commit-graph write --reachable ;;
    filters) git -C "$dest" commit-graph write --reachable --changed-paths ;;
    *) echo "make_big_repo.sh: [commit-graph] is none, plain or filters" >&2; exit 1 ;;
esac
git -C "$dest" count-objects -v
