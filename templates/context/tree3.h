// tree3.h: the context of the tree page (templates/src/tree3.vimo), one
// folder of a repository at a revision. treePageContext (pages/tree_data.h)
// fills it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include "storage/records.h"
#include "support/datetime.h"
#include "templates/context/repo_page.h"

namespace mk {

// One entry of the folder. Exactly one of the four kinds is true.
struct Tree3Entry {
    std::string_view icon;  // "folder", "file", "file-symlink", "book-marked" ("circle": unknown mode)
    std::string_view name;  // as stored in the tree
    std::array<char, 40> id{};  // for a submodule, the commit it records
    uint64_t size = 0;      // blob length, the folder's own tree object length, 0 for a submodule
    bool is_file = false;
    bool is_folder = false;
    bool is_module = false;
    bool is_symlink = false;
};

struct Tree3CommitId {
    std::array<char, 40> id{};
};

// The newest commit that changed an entry: its id, its title (the message
// up to its first line feed) and its committer time, none when that does
// not read. An entry the search did not reach has the time `epoch_unix` and
// nothing else is written.
using Tree3Commit = std::tuple<Tree3CommitId, std::string_view, std::optional<DateTime>>;

struct Tree3Context : RepoPageContext {
    std::string_view obj_path;       // the folder's path with its final "/"; "" at the root
    std::span<const RepoPageCrumb> crumbs;
    std::span<const Tree3Entry> files;     // display order
    std::span<const Tree3Commit> commits;  // in step with files
    DateTime epoch_unix{};                 // 1970-01-01 00:00:00.000 +00:00
    uint64_t not_shown = 0;                // entries past the ones listed
};

}  // namespace mk
