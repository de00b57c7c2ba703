// diff_tree.cc: the raw and summary diffs of two root trees, walked
// together in Git's tree order straight from the object store.
#include <cstring>

#include "repo/diff.h"
#include "tracing/trace.h"

namespace mk::git {

namespace {

// One component of the folder being walked; lives on the walk's stack.
struct DiffPathLink {
    // Null for a folder directly under the root. The root has no link of its own, so its files are
    // written with a null link and no prefix.
    const DiffPathLink* parent;
    // A view into the tree entry it was taken from, so that tree must stay in place while the link
    // is in use.
    std::string_view name;
};

// Tells whether any component of the path needs quotes. This has to be known before the first byte
// goes out, because the opening quote comes first even when only the last name needs it.
bool linkNeedsQuote(const DiffPathLink* link, std::string_view name) {
    if (pathNeedsQuote(name)) return true;
    for (; link != nullptr; link = link->parent)
        if (pathNeedsQuote(link->name)) return true;
    return false;
}

// The folders of the link, outermost first, each followed by "/"; the
// chain is as deep as the tree, which git itself bounds.
Status writeLinkPath(Writer& w, const DiffPathLink* link, bool quoted) {
    // Links point from the inner folder outwards, so the recursion writes the parents before the
    // folder itself: for b inside a, it gives "a/" and then "b/". A null link writes nothing.
    if (link == nullptr) return {};
    TRY(writeLinkPath(w, link->parent, quoted));
    TRY(quoted ? writeQuotedBody(w, link->name) : w.write(link->name));
    return w.write("/");
}

// The path of `name` below `link`, quoted as a whole when any byte needs it.
Status writeDiffPath(Writer& w, const DiffPathLink* link, std::string_view name) {
    const bool quoted = linkNeedsQuote(link, name);
    if (quoted) TRY(w.write("\""));
    TRY(writeLinkPath(w, link, quoted));
    TRY(quoted ? writeQuotedBody(w, name) : w.write(name));
    if (quoted) TRY(w.write("\""));
    return {};
}

// Stands in for the mode of the side where the entry does not exist, together with the null id.
constexpr TreeMode kNoMode{};

Status writeRawDiffLine(Writer& w, const TreeMode& oldMode, const TreeMode& newMode, const ObjId& oldId,
                        const ObjId& newId, DiffStatus status, const DiffPathLink* link, std::string_view name) {
    // ":" 6 " " 6 " " 40 " " 40 " " letter TAB = 99 bytes before the path.
    char head[99];
    head[0] = ':';
    std::array<char, 6> om = formatTreeMode(oldMode), nm = formatTreeMode(newMode);
    std::memcpy(head + 1, om.data(), 6);
    head[7] = ' ';
    std::memcpy(head + 8, nm.data(), 6);
    head[14] = ' ';
    // Ids are copied as 40 hex digits without a terminator, so the first fills bytes 15 to 54 and
    // the second 56 to 95. Changing the width of a field moves every offset after it, and the size
    // of head.
    std::memcpy(head + 15, oldId.id.data(), 40);
    head[55] = ' ';
    std::memcpy(head + 56, newId.id.data(), 40);
    head[96] = ' ';
    head[97] = diffStatusLetter(status);
    head[98] = '\t';
    TRY(w.write(std::string_view(head, sizeof head)));
    TRY(writeDiffPath(w, link, name));
    return w.write("\n");
}

// Writes a line only for files created, deleted, or changed in mode or type, such as " mode change
// 100644 => 100755 run.sh". A status outside the four cases writes nothing.
Status writeSummaryLine(Writer& w, const TreeMode& oldMode, const TreeMode& newMode, DiffStatus status,
                        const DiffPathLink* link, std::string_view name) {
    std::array<char, 6> om = formatTreeMode(oldMode), nm = formatTreeMode(newMode);
    switch (status) {
        case DiffStatus::A:
            TRY(w.write(" create mode "));
            TRY(w.write(std::string_view(nm.data(), 6)));
            break;
        case DiffStatus::D:
            TRY(w.write(" delete mode "));
            TRY(w.write(std::string_view(om.data(), 6)));
            break;
        case DiffStatus::M:
        case DiffStatus::T:
            // A change of content alone has no place in the summary. This returns before anything
            // is written, so no partial line is left behind.
            if (status == DiffStatus::M && om == nm) return {};
            TRY(w.write(" mode change "));
            TRY(w.write(std::string_view(om.data(), 6)));
            TRY(w.write(" => "));
            TRY(w.write(std::string_view(nm.data(), 6)));
            break;
        default: return {};
    }
    TRY(w.write(" "));
    TRY(writeDiffPath(w, link, name));
    return w.write("\n");
}

// The two forms differ only in how a line is written.
template <bool Summary>
struct DiffWalk {
    GitRepo& repo;
    Writer& w;

    // Every line of the walk goes through here. The summary form has no use for the ids and drops
    // them.
    Status line(const TreeMode& om, const TreeMode& nm, const ObjId& oi, const ObjId& ni, DiffStatus st,
                const DiffPathLink* link, std::string_view name) {
        if constexpr (Summary) return writeSummaryLine(w, om, nm, st, link, name);
        else return writeRawDiffLine(w, om, nm, oi, ni, st, link, name);
    }

    // A folder gets no line itself: it is expanded into the files below it, each reported as
    // added. The link sits on this stack frame and stays valid because treeAdded finishes before
    // this returns.
    Status entryAdded(const DiffPathLink* link, const TreeEntry& e) {
        if (e.mode.type == 40) {
            DiffPathLink sub{link, e.name};
            return treeAdded(e.id, &sub, 0);
        }
        return line(kNoMode, e.mode, nullObjId(), e.id, DiffStatus::A, link, e.name);
    }

    Status entryDeleted(const DiffPathLink* link, const TreeEntry& e) {
        if (e.mode.type == 40) {
            DiffPathLink sub{link, e.name};
            return treeDeleted(e.id, &sub, 0);
        }
        return line(e.mode, kNoMode, e.id, nullObjId(), DiffStatus::D, link, e.name);
    }

    // Reports the entries from index `start` on as added. It is 0 for a whole folder, or the first
    // unvisited index when trees() has run out of old entries.
    Status treeAdded(const ObjId& id, const DiffPathLink* link, size_t start) {
        const Tree* tree = TRY(repo.getTreeUnwrap(id, true));
        for (size_t i = start; i < tree->entries.size(); ++i) TRY(entryAdded(link, tree->entries[i]));
        return {};
    }

    Status treeDeleted(const ObjId& id, const DiffPathLink* link, size_t start) {
        const Tree* tree = TRY(repo.getTreeUnwrap(id, true));
        for (size_t i = start; i < tree->entries.size(); ++i) TRY(entryDeleted(link, tree->entries[i]));
        return {};
    }

    // Compares as Git sorts a tree: a folder's name counts as if it ended in "/". So the file
    // "a.txt" comes before the folder "a", since "." is 46 and "/" is 47, while a file "a" ends in
    // 0 and comes before both.
    static int order(const TreeEntry& a, const TreeEntry& b) {
        const size_t len = std::min(a.name.size(), b.name.size());
        if (int c = std::memcmp(a.name.data(), b.name.data(), len); c != 0) return c;
        // The cast keeps bytes from 0x80 up above ASCII, as memcmp does; a plain char may be
        // signed and would sort them first.
        const unsigned ca = a.name.size() > len ? static_cast<unsigned char>(a.name[len]) : (a.mode.type == 40 ? '/' : 0);
        const unsigned cb = b.name.size() > len ? static_cast<unsigned char>(b.name[len]) : (b.mode.type == 40 ? '/' : 0);
        return static_cast<int>(ca) - static_cast<int>(cb);
    }

    // Walks two versions of one folder with an index into each. The entries and the names in the
    // links point into both trees, so these must stay valid while the recursion loads others.
    Status trees(const ObjId& oldId, const ObjId& newId, const DiffPathLink* link) {
        const Tree* oldTree = TRY(repo.getTreeUnwrap(oldId, true));
        const Tree* newTree = TRY(repo.getTreeUnwrap(newId, true));
        const auto& olds = oldTree->entries;
        const auto& news = newTree->entries;
        size_t i = 0, j = 0;
        for (;;) {
            // Whatever remains on one side exists only there. When both sides end together,
            // treeDeleted starts at the end of its list and writes nothing, which also ends the
            // walk.
            if (j >= news.size()) return treeDeleted(oldId, link, i);
            if (i >= olds.size()) return treeAdded(newId, link, j);
            const TreeEntry& o = olds[i];
            const TreeEntry& n = news[j];
            const int c = order(o, n);
            if (c < 0) {
                const TreeEntry* nOfOld = findTreeEntry(*newTree, o.name);
                const TreeEntry* oOfNew = findTreeEntry(*oldTree, n.name);
                // The name is nowhere in the new tree, so it is a deletion. Only i moves, and n is
                // compared again with the next old entry.
                if (nOfOld == nullptr) {
                    TRY(entryDeleted(link, o));
                    ++i;
                } else if (oOfNew == nullptr) {
                    TRY(entryAdded(link, n));
                    ++j;
                } else if (nOfOld->id == o.id) {
                    ++i;
                } else if (oOfNew->id == n.id) {
                    ++j;
                } else {
                    // Reached, for example, when the file "a" becomes the folder "a": the names
                    // match but the order differs, 0 against "/". The deletion is written first
                    // because the old entry sorts first; the branch for c > 0 mirrors this.
                    TRY(entryDeleted(link, o));
                    ++i;
                    TRY(entryAdded(link, n));
                    ++j;
                }
            } else if (c > 0) {
                const TreeEntry* nOfOld = findTreeEntry(*newTree, o.name);
                const TreeEntry* oOfNew = findTreeEntry(*oldTree, n.name);
                if (oOfNew == nullptr) {
                    TRY(entryAdded(link, n));
                    ++j;
                } else if (nOfOld == nullptr) {
                    TRY(entryDeleted(link, o));
                    ++i;
                } else if (oOfNew->id == n.id) {
                    ++j;
                } else if (nOfOld->id == o.id) {
                    ++i;
                } else {
                    TRY(entryAdded(link, n));
                    TRY(entryDeleted(link, o));
                    ++i;
                    ++j;
                }
            } else {
                // Equal ids mean equal content, so an unchanged subfolder is passed over without
                // being loaded. Only a mode change, such as 100644 to 100755, is left to report.
                if (o.id == n.id) {
                    if (o.mode != n.mode) TRY(line(o.mode, n.mode, o.id, n.id, DiffStatus::M, link, o.name));
                } else if (o.mode.type == n.mode.type) {
                    if (o.mode.type == 40) {
                        DiffPathLink sub{link, o.name};
                        TRY(trees(o.id, n.id, &sub));
                    } else {
                        TRY(line(o.mode, n.mode, o.id, n.id, DiffStatus::M, link, o.name));
                    }
                } else {
                    // Both are non-folders here, since a folder never compares equal to a file of
                    // the same name. An example is a regular file replaced by a symbolic link.
                    TRY(line(o.mode, n.mode, o.id, n.id, DiffStatus::T, link, o.name));
                }
                ++i;
                ++j;
            }
        }
    }
};

template <bool Summary>
Status commitDiff(GitRepo& repo, Writer& w, const ObjId& commit, const std::optional<ObjId>& parent) {
    DiffWalk<Summary> walk{repo, w};
    const Commit* c = TRY(repo.getCommitUnwrap(commit, true));
    // Without a parent there is nothing to compare with, so the whole tree is reported as added.
    if (!parent) return walk.treeAdded(c->tree, nullptr, 0);
    const Commit* p = TRY(repo.getCommitUnwrap(*parent, true));
    return walk.trees(p->tree, c->tree, nullptr);
}

}  // namespace

// Lines are passed to w as the walk finds them, so an error part way leaves the earlier ones
// already written.
Status getTreeDiffSummary(GitRepo& repo, Writer& w, const ObjId& commit, const std::optional<ObjId>& parent) {
    SpanScope span(MK_HERE);
    return commitDiff<true>(repo, w, commit, parent);
}

// Takes the same walk as the summary, but also reports files whose content alone changed.
Status getTreeDiffRaw(GitRepo& repo, Writer& w, const ObjId& commit, const std::optional<ObjId>& parent) {
    SpanScope span(MK_HERE);
    return commitDiff<false>(repo, w, commit, parent);
}

}  // namespace mk::git
