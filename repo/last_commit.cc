// last_commit.cc: the last-commit search over a folder's history and its
// cache.
#include "repo/last_commit.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <span>

#include "support/memory.h"
#include "tracing/trace.h"

namespace mk {

namespace {

using git::ObjId;
using git::RawTreeEntry;
using git::Tree;
using git::TreeEntry;

}  // namespace

Result<uint64_t> folderEntrySize(git::GitRepo& repo, const TreeEntry& e) {
    if (e.mode.type == 160) return uint64_t(0);
    return repo.getObjectSize(e.id);
}

TreeCommitsSearch::TreeCommitsSearch(const ObjId& start, std::string_view folderPath, std::string_view folderRaw)
    : start_(start), path_(folderPath), raw_(folderRaw), next_(start), child_(start) {
    if (!path_.empty()) {
        const std::string_view path = path_;
        for (size_t from = 0;;) {
            const size_t slash = path.find('/', from);
            segments_.push_back(path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
            if (slash == std::string_view::npos) break;
            from = slash + 1;
        }
    }
    // The folder as it is now, entry i at position i. A damaged entry ends
    // the list, as it ends the parsed folder the caller holds.
    git::TreeEntryReader now(raw_);
    for (RawTreeEntry e; now.next(e);) current_.push_back(e);
    ids_.assign(current_.size(), std::nullopt);
    open_ = current_.size();
    done_ = open_ == 0;
}

size_t TreeCommitsSearch::bytes() const {
    return sizeof(*this) + path_.capacity() + raw_.capacity() + segments_.capacity() * sizeof(std::string_view) +
           current_.capacity() * sizeof(RawTreeEntry) + ids_.capacity() * sizeof(std::optional<ObjId>) +
           (keys_.capacity() + openKeys_.capacity()) * sizeof(git::BloomKey);
}

void TreeCommitsSearch::copyIds(std::pmr::vector<std::optional<ObjId>>& out) const {
    std::lock_guard lock(idsMutex_);
    out.assign(ids_.begin(), ids_.end());
}

void TreeCommitsSearch::closeAll(const ObjId& id) {
    std::lock_guard lock(idsMutex_);
    for (auto& slot : ids_)
        if (!slot) slot = id;
    open_ = 0;
    done_ = true;
}

Result<TreeCommitsSearch::Visit> TreeCommitsSearch::load(git::HistoryReader& reader, const ObjId& id,
                                                         uint32_t pos) const {
    using git::CommitGraph;
    if (graph_) {
        if (pos == CommitGraph::kNone) pos = graph_->find(id);
        if (pos != CommitGraph::kNone) {
            bool damaged = false;
            const uint32_t parent = graph_->firstParent(pos, damaged);
            if (!damaged) {
                Visit v{graph_->rootTree(pos), parent != CommitGraph::kNone, {}, pos, parent};
                if (v.hasParent) v.parent = graph_->id(parent);
                return v;
            }
        }
    }
    TRY(reader.readCommit(id));
    Visit v{reader.rootTree(), !reader.parents().empty(), {}, CommitGraph::kNone, CommitGraph::kNone};
    if (v.hasParent) v.parent = reader.parents().front();
    return v;
}

bool TreeCommitsSearch::openMayHaveChanged(uint32_t pos) {
    if (!path_.empty() && !graph_->mayHaveChanged(pos, folderKey_)) return false;
    // Only the keys of open entries, gathered again when some closed: most
    // of a long walk has a few entries open out of hundreds.
    if (openKeysFor_ != open_) {
        openKeys_.clear();
        for (size_t i = 0; i < ids_.size(); ++i)
            if (!ids_[i]) openKeys_.push_back(keys_[i]);
        openKeysFor_ = open_;
    }
    for (const git::BloomKey& key : openKeys_)
        if (graph_->mayHaveChanged(pos, key)) return true;
    return false;
}

namespace {

// How many bytes `a` and `b` share at their start, and at their end (within
// what is left after the start): compared a block at a time, since from one
// commit to the next a folder mostly differs in an entry or two.
size_t commonPrefix(std::string_view a, std::string_view b) {
    constexpr size_t kBlock = 64;
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

size_t commonSuffix(std::string_view a, std::string_view b, size_t prefix) {
    constexpr size_t kBlock = 64;
    const size_t n = std::min(a.size(), b.size()) - prefix;
    const char* ea = a.data() + a.size();
    const char* eb = b.data() + b.size();
    size_t i = 0;
    while (i + kBlock <= n && std::memcmp(ea - i - kBlock, eb - i - kBlock, kBlock) == 0) i += kBlock;
    while (i < n && ea[-1 - static_cast<ptrdiff_t>(i)] == eb[-1 - static_cast<ptrdiff_t>(i)]) ++i;
    return i;
}

}  // namespace

void TreeCommitsSearch::closeChanged(std::string_view olderRaw) {
    // Both trees are in Git's order: one merge pass over the stored bytes,
    // without parsing the folder or spelling its ids in hex. A damaged entry
    // ends the older folder there.
    //
    // Entries within the bytes both share at the start are at the same
    // places with the same bytes: the same entries, skipped. The merge
    // starts at the first entry past them, where both parses stand at the
    // same offset; it stops at an entry within the shared end whose
    // counterpart the older parse has reached at the same distance from the
    // end, since from there both parse the same bytes alike.
    const std::string_view now = raw_;
    const size_t prefix = commonPrefix(now, olderRaw);
    const size_t suffix = commonSuffix(now, olderRaw, prefix);
    auto offsetIn = [](std::string_view whole, const RawTreeEntry& e) {
        return static_cast<size_t>(e.mode.data() - whole.data());
    };
    auto endIn = [](std::string_view whole, const RawTreeEntry& e) {
        return static_cast<size_t>(e.id.data() + e.id.size() - whole.data());
    };
    size_t first = 0;
    while (first < current_.size() && endIn(now, current_[first]) <= prefix) ++first;
    if (first == current_.size()) return;
    const size_t from = offsetIn(now, current_[first]);
    std::lock_guard lock(idsMutex_);
    git::TreeEntryReader older(olderRaw.substr(from));
    RawTreeEntry then;
    bool more = older.next(then);
    for (size_t i = first; i < current_.size(); ++i) {
        const RawTreeEntry& e = current_[i];
        const size_t tail = now.size() - offsetIn(now, e);
        if (more && tail <= suffix && olderRaw.size() - offsetIn(olderRaw, then) == tail) return;
        int c = 1;
        while (more && (c = git::compareTreeOrder(then, e)) < 0) more = older.next(then);
        const bool same = more && c == 0 && then.sameAs(e);
        // Open entries are as they are now in every newer folder, so any
        // difference here is the child's change.
        if (!same && !ids_[i]) {
            ids_[i] = child_;
            --open_;
        }
        // Names are unique and ordered: an older entry that met this one
        // meets no later one.
        if (more && c == 0) more = older.next(then);
    }
}

Result<bool> TreeCommitsSearch::resume(git::GitRepo& repo, TreeCommitsLimit limit, uint64_t& visited) {
    using Clock = TreeCommitsLimit::Clock;
    using git::CommitGraph;
    if (done_) return true;
    const Clock::time_point deadline = limit.deadline.value_or(Clock::now() + kTreeCommitsTimeLimit);
    const uint64_t before = visited;
    // Looked for again while there is none: a graph written since the
    // search began (a mirror's upkeep after a fetch) serves the rest.
    if (!graph_) {
        graph_ = CommitGraph::shared(repo.dir());
        if (graph_ && graph_->hasBloom()) {
            folderKey_ = graph_->bloomKey(path_);
            std::string entryPath = path_.empty() ? "" : path_ + "/";
            const size_t stem = entryPath.size();
            keys_.reserve(current_.size());
            for (const RawTreeEntry& e : current_) {
                entryPath.resize(stem);
                entryPath.append(e.name);
                keys_.push_back(graph_->bloomKey(entryPath));
            }
        }
    }
    git::HistoryReader reader(repo);
    Visit v = TRY(load(reader, next_, nextPos_));
    if (!started_) {
        auto d0 = TRY(reader.folder(v.tree, segments_));
        if (!d0) return Error::MissingGitObject;  // the caller's folder is not at its path
        lastFolder_ = *d0;
        started_ = true;
    }

    for (;;) {
        const bool root = !v.hasParent;
        if (!root) {
            if (visited - before >= limit.maxCommits || Clock::now() >= deadline) return false;
        }
        ++visited;

        // The child's filter covers its diff from this commit, its first
        // parent: when no open entry is in it, this folder holds them all as
        // the child's does, and neither tree need be read.
        const bool unchanged = !keys_.empty() && childPos_ != CommitGraph::kNone && !(child_ == next_) &&
                               !openMayHaveChanged(childPos_);
        if (!unchanged) {
            auto here = TRY(reader.folder(v.tree, segments_));
            if (!here) {
                // The folder came into being in the child: so did all it holds.
                closeAll(child_);
                return true;
            }
            if (!(*here == lastFolder_)) {
                lastFolder_ = *here;
                auto raw = TRY(reader.readTreeBytes(*here));
                if (!raw) return Error::MissingGitObject;
                closeChanged(*raw);
                if (open_ == 0) {
                    done_ = true;
                    return true;
                }
            }
        }
        if (root) {
            // Whatever is still open has been as it is since the first commit.
            closeAll(next_);
            return true;
        }
        child_ = next_;
        childPos_ = v.pos;
        next_ = v.parent;
        nextPos_ = v.parentPos;
        v = TRY(load(reader, next_, nextPos_));
    }
}

Result<TreeCommits> getTreeCommits(git::GitRepo& repo, const ObjId& start, std::string_view folderPath,
                                   const Tree& folder, TreeCommitsLimit limit) {
    SpanScope span(MK_HERE);
    TreeCommits out(repo.resource());
    TreeCommitsSearch search(start, folderPath, folder.raw);
    if (search.size() != folder.entries.size()) return Error::InvalidGitObject;
    if (search.complete()) return out;  // an empty folder
    out.complete = TRY(search.resume(repo, limit, out.visited));
    search.copyIds(out.ids);
    return out;
}

struct TreeCommitsCache::Entry {
    Entry(std::string k, const ObjId& start, std::string_view folderPath, std::string_view raw)
        : key(std::move(k)), search(start, folderPath, raw), bytes(sizeof(Entry) + key.capacity() + search.bytes()) {}
    const std::string key;
    std::mutex mutex;
    std::condition_variable idle;
    bool busy = false;  // a request is walking `search`
    TreeCommitsSearch search;
    std::shared_ptr<const TreeCommitCells> cells;  // once complete; under `mutex`
    size_t bytes;                                  // under the cache's mutex
};

namespace {

// The title and time of each found commit and the size of each entry of
// `folder`, read through `repo`.
Result<std::shared_ptr<const TreeCommitCells>> readCommitCells(git::GitRepo& repo, const Tree& folder,
                                                               std::span<const std::optional<ObjId>> ids) {
    return catchOutOfMemory([&]() -> Result<std::shared_ptr<const TreeCommitCells>> {
        auto made = std::make_shared<TreeCommitCells>();
        made->sizes.reserve(folder.entries.size());
        for (const TreeEntry& e : folder.entries) made->sizes.push_back(TRY(folderEntrySize(repo, e)));
        made->cells.reserve(ids.size());
        for (const auto& id : ids) {
            TreeCommitCells::Cell cell;
            if (id) {
                const git::Commit* c = TRY(repo.getCommitUnwrap(*id, true));
                const std::string_view msg = c->message;
                const std::string_view title = msg.substr(0, std::min(msg.find('\n'), kCellTitleBytes));
                cell = {made->titles.size(), title.size(), c->committer.at};
                made->titles.append(title);
            }
            made->cells.push_back(cell);
        }
        return std::shared_ptr<const TreeCommitCells>(std::move(made));
    });
}

}  // namespace

TreeCommitsCache::TreeCommitsCache(size_t maxBytes, Hooks hooks) : maxBytes_(maxBytes), hooks_(std::move(hooks)) {}

size_t TreeCommitsCache::size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
}

size_t TreeCommitsCache::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

void TreeCommitsCache::drop(const std::string& key, const Entry* which) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end() || it->second->get() != which) return;
    bytes_ -= which->bytes;
    order_.erase(it->second);
    index_.erase(it);
}

Result<TreeCommits> TreeCommitsCache::find(git::GitRepo& repo, const ObjId& start, std::string_view folderPath,
                                           const Tree& folder, TreeCommitsLimit limit) {
    SpanScope span(MK_HERE);
    using Clock = TreeCommitsLimit::Clock;
    // The wait for another request's walk counts against this request's
    // time as well.
    limit.deadline = limit.deadline.value_or(Clock::now() + kTreeCommitsTimeLimit);
    const Clock::time_point deadline = *limit.deadline;

    struct stat st {};
    if (::fstat(repo.dir(), &st) != 0) return getTreeCommits(repo, start, folderPath, folder, limit);
    std::string key;
    key.reserve(2 * sizeof(uint64_t) + 41 + folderPath.size());
    const uint64_t dev = st.st_dev, ino = st.st_ino;
    key.append(reinterpret_cast<const char*>(&dev), sizeof dev);
    key.append(reinterpret_cast<const char*>(&ino), sizeof ino);
    key.append(start.text());
    key.push_back('/');
    key.append(folderPath);

    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        auto it = index_.find(key);
        if (it != index_.end()) {
            order_.splice(order_.begin(), order_, it->second);
            entry = *it->second;
        } else {
            entry = std::make_shared<Entry>(key, start, folderPath, folder.raw);
            if (entry->search.size() != folder.entries.size()) return Error::InvalidGitObject;
            order_.push_front(entry);
            index_.emplace(key, order_.begin());
            bytes_ += entry->bytes;
            // The newest stays even alone over the bound: the request in
            // hand needs it.
            while (bytes_ > maxBytes_ && order_.size() > 1) {
                const std::shared_ptr<Entry>& last = order_.back();
                bytes_ -= last->bytes;
                index_.erase(last->key);
                order_.pop_back();
            }
        }
    }

    TreeCommits out(repo.resource());
    std::unique_lock lock(entry->mutex);
    if (entry->busy && hooks_.waiting) hooks_.waiting();
    while (entry->busy) {
        if (deadline == Clock::time_point::max()) {
            entry->idle.wait(lock);
        } else if (entry->idle.wait_until(lock, deadline) == std::cv_status::timeout && entry->busy) {
            // Out of time while another walks: what it has found so far.
            entry->search.copyIds(out.ids);
            out.complete = false;
            return out;
        }
    }
    if (!entry->search.complete()) {
        entry->busy = true;
        lock.unlock();
        if (hooks_.walking) hooks_.walking();
        Result<bool> walked = entry->search.resume(repo, limit, out.visited);
        lock.lock();
        entry->busy = false;
        entry->idle.notify_all();
        if (!walked.ok()) {
            lock.unlock();
            drop(key, entry.get());
            return walked.error();
        }
    }
    out.complete = entry->search.complete();
    entry->search.copyIds(out.ids);
    if (!out.complete) return out;
    out.cells = entry->cells;
    lock.unlock();
    if (!out.cells) {
        // Read outside the entry's lock; requests that meet here read alike
        // and the first to finish keeps its cells.
        out.cells = TRY(readCommitCells(repo, folder, out.ids));
        lock.lock();
        if (entry->cells) {
            out.cells = entry->cells;
            return out;
        }
        entry->cells = out.cells;
        lock.unlock();
        std::lock_guard hold(mutex_);
        // Counted only while the entry is still in the cache.
        if (auto it = index_.find(key); it != index_.end() && it->second->get() == entry.get()) {
            entry->bytes += out.cells->bytes();
            bytes_ += out.cells->bytes();
        }
    }
    return out;
}

TreeCommitsCache& treeCommitsCache() {
    static TreeCommitsCache cache;
    return cache;
}
}  // namespace mk
