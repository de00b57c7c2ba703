// last_commit.h: the newest commit that changed each entry of a folder,
// found by one walk of the first-parent history, and the process's cache
// of those walks, which lets a long history be walked once over several
// requests.
//
//   TreeCommitsCache& cache = treeCommitsCache();
//   TreeCommits found = TRY(cache.find(repo, commitId, "src/lib", *folder, limit));
//   if (!found.complete) { some ids are none: the limit cut the walk short }
//
// Results live in the handle's memory resource (the request's); what the
// cache keeps is its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "repo/commit_graph.h"
#include "repo/git_repo.h"
#include "support/datetime.h"
#include "support/error.h"

namespace mk {

// How long the last-commit search may walk history by default, measured on
// the monotonic clock from the search's start, checked once per visited
// commit.
inline constexpr std::chrono::milliseconds kTreeCommitsTimeLimit{1000};

struct TreeCommitsLimit {
    using Clock = std::chrono::steady_clock;
    // The search stops at the first commit it reaches once the clock has
    // passed this point; none: `kTreeCommitsTimeLimit` after it starts. A
    // point already past (`Clock::time_point::min()`) stops it at once, the
    // farthest point (`Clock::time_point::max()`) never: callers that must
    // not depend on the machine's speed give one of those.
    std::optional<Clock::time_point> deadline;
    // A bound on visited commits besides the time.
    uint64_t maxCommits = UINT64_MAX;

    // No deadline, at most `n` commits.
    static TreeCommitsLimit commits(uint64_t n) { return {Clock::time_point::max(), n}; }
};

// What a row shows of its entry's last commit besides the id: the title
// (the message's first line) and the committer's time, and the entry's
// size, for all the entries of a folder. Kept with a complete search, so that later pages of the
// folder need not read its commits again.
// What a cell keeps of a title: more than a row shows of one, so that a
// row still tells a title cut short from one it shows whole, and no more,
// so that a folder of commits with titles of megabytes costs the cache
// little.
inline constexpr size_t kCellTitleBytes = 1024;

struct TreeCommitCells {
    struct Cell {
        size_t from = 0, length = 0;  // the title, in `titles`
        std::optional<DateTime> at;   // none when the committer's time does not read
    };
    std::string titles;
    std::vector<Cell> cells;      // in step with the search's ids
    std::vector<uint64_t> sizes;  // of the entries, likewise (0 for a submodule)
    size_t bytes() const {
        return sizeof(*this) + titles.capacity() + cells.capacity() * sizeof(Cell) + sizes.capacity() * sizeof(uint64_t);
    }
};

// The result of the last-commit search over one folder.
struct TreeCommits {
    explicit TreeCommits(std::pmr::memory_resource* r) : ids(r) {}
    // One per entry of the folder's tree, in the tree's stored order; none
    // where the search stopped before it found the entry's commit.
    std::pmr::vector<std::optional<git::ObjId>> ids;
    bool complete = true;  // false: the limit cut the search short
    uint64_t visited = 0;  // commits looked at by this call
    // From the cache, once the search is complete: the commits' cells.
    std::shared_ptr<const TreeCommitCells> cells;
};

// The newest commit on the first-parent chain from `start` that changed
// each entry of `folder` (the tree at `folderPath`, "" for the root, no
// leading or trailing "/", in `start`): the newest commit whose folder
// holds the entry as it is now (same id and mode) while its first parent's
// folder does not. One walk serves every entry; a commit whose folder tree
// id is the one compared last is skipped without reading that tree. A
// folder missing in a parent gives every entry still open the child.
// MissingGitObject when `folderPath` names no folder in `start` (a path
// with an empty piece, "a//b", never does).
//
// The walk's reads bypass the handle's caches and reuse two buffers, so
// its memory stays the same however long the history.
Result<TreeCommits> getTreeCommits(git::GitRepo& repo, const git::ObjId& start, std::string_view folderPath,
                                   const git::Tree& folder, TreeCommitsLimit limit = {});

// The same search, able to stop at its limit and go on later from where it
// stopped, with another handle on the same repository: a long history is
// then walked once over several requests instead of from the start by each.
// It owns copies of what it needs (the folder's bytes, the path), so it may
// outlive the request that began it. One thread at a time.
class TreeCommitsSearch {
  public:
    // Reads nothing yet: the first `resume` finds the folder in `start`.
    TreeCommitsSearch(const git::ObjId& start, std::string_view folderPath, std::string_view folderRaw);
    TreeCommitsSearch(const TreeCommitsSearch&) = delete;
    TreeCommitsSearch& operator=(const TreeCommitsSearch&) = delete;

    // Walks on until every entry has its commit (true) or `limit` stops
    // it (false); `visited` grows by the commits looked at. The limit
    // counts from this call. Errors as `getTreeCommits`; after one the
    // search must be dropped.
    Result<bool> resume(git::GitRepo& repo, TreeCommitsLimit limit, uint64_t& visited);

    bool complete() const { return done_; }
    // Entries of the folder: fewer than the parsed folder holds when its
    // bytes are damaged.
    size_t size() const { return current_.size(); }
    // The commits found so far, in the folder's stored order; safe to call
    // from another thread while `resume` runs.
    void copyIds(std::pmr::vector<std::optional<git::ObjId>>& out) const;
    // Whether the walk reads the repository's changed-path filters (known
    // after the first `resume`).
    bool usesFilters() const { return !keys_.empty(); }
    // Bytes held, for the cache's bound.
    size_t bytes() const;

  private:
    // A commit's root tree and first parent, and where the commit-graph
    // holds them (kNone: read from the commit itself).
    struct Visit {
        git::ObjId tree;
        bool hasParent = false;
        git::ObjId parent;
        uint32_t pos = git::CommitGraph::kNone;
        uint32_t parentPos = git::CommitGraph::kNone;
    };
    Result<Visit> load(git::HistoryReader& reader, const git::ObjId& id, uint32_t pos) const;
    // False when the filter of the commit at `pos` shows that no open entry
    // changed in it.
    bool openMayHaveChanged(uint32_t pos);
    void closeAll(const git::ObjId& id);
    // Gives the child the entries open now whose mode, id or presence in
    // the folder `olderRaw` (the same folder in the child's first parent)
    // differs.
    void closeChanged(std::string_view olderRaw);

    git::ObjId start_;
    std::string path_;
    std::vector<std::string_view> segments_;  // into path_
    std::string raw_;                         // the folder's tree bytes
    std::vector<git::RawTreeEntry> current_;  // into raw_
    mutable std::mutex idsMutex_;             // ids_ and open_, for copyIds
    std::vector<std::optional<git::ObjId>> ids_;
    size_t open_ = 0;
    bool started_ = false;
    bool done_ = false;
    git::ObjId next_;        // the commit to visit next
    git::ObjId child_;       // the one visited before it
    git::ObjId lastFolder_;  // the folder tree compared last
    uint32_t nextPos_ = git::CommitGraph::kNone;   // their places in the graph
    uint32_t childPos_ = git::CommitGraph::kNone;
    std::shared_ptr<const git::CommitGraph> graph_;  // none: commits are read
    git::BloomKey folderKey_;                        // the folder's own path
    std::vector<git::BloomKey> keys_;                // each entry's path
    std::vector<git::BloomKey> openKeys_;            // those of the open entries
    size_t openKeysFor_ = SIZE_MAX;                  // the value of open_ they were gathered at
};

// How many bytes of searches the process keeps by default: a root folder of
// 600 entries holds about 40 KiB, so some hundreds of folders.
inline constexpr size_t kTreeCommitsCacheBytes = 16u << 20;

// The last-commit searches of the process, by repository (its directory's
// device and inode), start commit and folder path. A commit names its whole
// history, so a complete answer holds for good; a search cut short by its
// limit keeps its place and the next request for that folder goes on from
// there. Requests that arrive while another walks the same folder wait for
// it (within their own limit) rather than walk beside it. The least
// recently used searches go first when the bytes held pass the bound.
class TreeCommitsCache {
  public:
    // Called on the thread concerned, for tests that order requests: when a
    // request starts walking, and when one starts waiting for another's walk.
    struct Hooks {
        std::function<void()> walking;
        std::function<void()> waiting;
    };

    explicit TreeCommitsCache(size_t maxBytes = kTreeCommitsCacheBytes, Hooks hooks = {});
    TreeCommitsCache(const TreeCommitsCache&) = delete;
    TreeCommitsCache& operator=(const TreeCommitsCache&) = delete;

    // As `getTreeCommits`, from the search kept for this folder, going on
    // with it within `limit` when it is not complete. The deadline also
    // bounds the wait for another request's walk; a request whose wait ends
    // that way answers with what that walk has found so far. A complete
    // answer carries the rows' cells, read through `repo` by the first
    // request that finds the search complete and kept from then on.
    Result<TreeCommits> find(git::GitRepo& repo, const git::ObjId& start, std::string_view folderPath,
                             const git::Tree& folder, TreeCommitsLimit limit = {});

    size_t size() const;
    size_t bytes() const;

  private:
    struct Entry;
    void drop(const std::string& key, const Entry* which);

    const size_t maxBytes_;
    const Hooks hooks_;
    mutable std::mutex mutex_;
    size_t bytes_ = 0;
    std::list<std::shared_ptr<Entry>> order_;  // most recently used first
    std::unordered_map<std::string, std::list<std::shared_ptr<Entry>>::iterator> index_;
};

// The process's cache, for the tree page.
TreeCommitsCache& treeCommitsCache();

// The size a folder's row shows for its entry: a submodule's commit is in
// another repository, so 0.
Result<uint64_t> folderEntrySize(git::GitRepo& repo, const git::TreeEntry& e);

}  // namespace mk
