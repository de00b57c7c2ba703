// changed_files.h: the commit page's tree of changed files, and the
// template helper `changedfiles_ul` that writes the three groups (deleted,
// added, changed) merged into one nested list in Git's tree order, each
// file linking to its diff section "#diff-" + SHA-256(path).
//
//   ChangedFilesTrees trees(mem);
//   for (const RawDiffEntry& e : diff.raw_entries) TRY(addChangedFile(trees, mem, e));
//   {##changedfiles_ul changedfiles_trees changedfiles_h}
#pragma once

#include <array>
#include <memory_resource>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "repo/diff.h"
#include "support/error.h"
#include "support/writer.h"

struct evp_md_ctx_st;

namespace mk {

struct ChangedFilesNode;

// One folder's children in insertion order, with a map beside the order so
// that filing a path costs one look-up per component.
struct ChangedFilesTree {
    explicit ChangedFilesTree(std::pmr::memory_resource* r) : order(r), byName(r) {}
    std::pmr::vector<std::pair<std::string_view, ChangedFilesNode*>> order;
    std::pmr::unordered_map<std::string_view, ChangedFilesNode*> byName;
    const ChangedFilesNode* find(std::string_view name) const {
        auto it = byName.find(name);
        return it == byName.end() ? nullptr : it->second;
    }
};

struct ChangedFilesNode {
    explicit ChangedFilesNode(std::pmr::memory_resource* r, bool isLeaf) : leaf(isLeaf), children(r) {}
    bool leaf;
    ChangedFilesTree children;  // empty for a leaf
};

// The three groups: 0 deleted, 1 added, 2 changed.
struct ChangedFilesTrees {
    explicit ChangedFilesTrees(std::pmr::memory_resource* r) : groups{ChangedFilesTree(r), ChangedFilesTree(r), ChangedFilesTree(r)} {}
    std::array<ChangedFilesTree, 3> groups;
};

// Files `path` into `tree`, creating its folders. A path filed twice, or a
// name used as file and folder, keeps the first (git never sends either).
// OutOfMemory only.
Status buildChangedFilesTree(ChangedFilesTree& tree, std::pmr::memory_resource& mem, std::string_view path);
// Files a raw entry into the groups its status names: A added, D deleted,
// T both, any other changed.
Status addChangedFile(ChangedFilesTrees& trees, std::pmr::memory_resource& mem, const git::RawDiffEntry& entry);

// A SHA-256 computation that can be copied part-way, so that each folder
// level hands its state down instead of every file hashing its whole path.
class Sha256State {
  public:
    static Result<Sha256State> start();
    Result<Sha256State> copy() const;
    Sha256State(Sha256State&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
    Sha256State& operator=(Sha256State&& o) noexcept;
    Sha256State(const Sha256State&) = delete;
    ~Sha256State();
    Status update(std::string_view data);
    // 64 lower-case hex digits of a copy's digest; this state is unchanged.
    Result<std::array<char, 64>> hex() const;

  private:
    explicit Sha256State(evp_md_ctx_st* ctx) : ctx_(ctx) {}
    evp_md_ctx_st* ctx_ = nullptr;
};

// The 64 hex digits of SHA-256(text).
Result<std::array<char, 64>> sha256Hex(std::string_view text);

namespace vimo {

// The helper: one <ul> of the three groups merged (see the header).
Status changedfiles_ul(std::pmr::memory_resource& alloc, Writer& w, const ChangedFilesTrees* const& trees,
                       const Sha256State* const& h);

}  // namespace vimo

}  // namespace mk
