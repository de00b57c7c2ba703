// commit_data.h: what the commit page shows, gathered from the repository,
// and the small pieces of its request: the layout and its cookie.
//
//   CommitPageData data(&mem);
//   TRY(gatherCommitPage(data, repo, id, *commit, firstParent, filter, bound));
//   if (filter non-empty && data.output->empty()) -> the 404 page
//   Commit3Context ctx = commitPageContext(frame, commitid, *commit, data, style);
//   TRY(renderCommitPage(mem, body, ctx));
#pragma once

#include <list>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "repo/diff.h"
#include "repo/diff_rows.h"
#include "repo/git_repo.h"
#include "support/error.h"
#include "support/writer.h"
#include "templates/context/commit3.h"
#include "templates/lib/changed_files.h"

namespace mk {

// "split" or "unified", exactly; anything else none.
std::optional<DiffStyle> parseDiffStyle(std::string_view text);
// The value of the first "diffstyle" piece of a cookie header split on
// "; "; none without one.
std::optional<std::string_view> readDiffStyleCookie(std::optional<std::string_view> header);
// "diffstyle=" + name + "; Path=/; HttpOnly", in `mem`.
Result<std::string_view> diffStyleCookie(std::pmr::memory_resource& mem, std::string_view name);

// The message's first line, and the rest from its line feed on.
std::pair<std::string_view, std::string_view> splitMessage(std::string_view message);

// Git's output for one commit's diff never changes, and running git costs a
// page more than everything else it does: the last outputs are kept, by
// repository directory, commit, first parent and path, so that a repeat
// visit (another visitor, the other layout, a client without the entity
// tag) runs no git. Bounded by the bytes it holds, the least recently used
// output going first; an output larger than a quarter of the bound is not
// kept. Safe to use from every worker.
class DiffOutputCache {
  public:
    explicit DiffOutputCache(size_t capacity) : capacity_(capacity) {}
    // The output kept under `key`, now the most recently used; none without.
    std::shared_ptr<const std::string> find(const std::string& key);
    void put(const std::string& key, std::shared_ptr<const std::string> output);
    size_t bytes() const;

  private:
    struct Entry {
        std::string key;
        std::shared_ptr<const std::string> output;
    };
    mutable std::mutex mutex_;
    const size_t capacity_;
    size_t bytes_ = 0;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> byKey_;
};

// The server's one cache of the commit page's diff outputs.
inline constexpr size_t kDiffOutputCacheBytes = size_t{64} << 20;
DiffOutputCache& diffOutputCache();

struct CommitPageData {
    explicit CommitPageData(std::pmr::memory_resource* r) : diff(r), trees(r) {}
    std::shared_ptr<const std::string> output;  // git's output; the model points into it
    git::TreeDiff diff;
    ChangedFilesTrees trees;
    std::optional<Sha256State> hasher;
    CommitSignature signature;
    // The diff sections' rows, read through the handle as the page reaches
    // each section.
    std::optional<git::DiffRows> rows;
};

// Runs the diff of `commit` against `firstParent` (limited to `filter`
// when it is not empty) under `bound`, or takes it from diffOutputCache(),
// reads it, files the changed paths and opens the cursor over the
// sections' rows. The data lives in `mem` and in `data`, which must not
// move after the context points into it.
Status gatherCommitPage(CommitPageData& data, git::GitRepo& repo, const git::ObjId& id, const git::Commit& commit,
                        const std::optional<git::ObjId>& firstParent, std::string_view filter,
                        const git::RunBound& bound);

// The context advances `data`'s cursor as the page is written.
Commit3Context commitPageContext(const RepoPageFrame& frame, std::string_view commitid, const git::Commit& commit,
                                 CommitPageData& data, DiffStyle style);

Status renderCommitPage(std::pmr::memory_resource& alloc, Writer& w, const Commit3Context& ctx);

}  // namespace mk
