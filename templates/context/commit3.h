// commit3.h: the context of the commit page (templates/src/commit3.vimo):
// one commit's metadata, signature, message, totals, changed files and the
// diff of each file, in the unified or the split layout.
// commitPageContext (pages/commit_data.h) fills it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "repo/diff.h"
#include "repo/diff_rows.h"
#include "repo/git_repo.h"
#include "signatures/signature.h"
#include "templates/context/repo_page.h"
#include "templates/lib/changed_files.h"

namespace mk {

enum class DiffStyle : uint8_t { unified, split };

inline std::string_view templateText(DiffStyle s) { return s == DiffStyle::split ? "split" : "unified"; }

struct Commit3Context : RepoPageContext {
    std::string_view commitid;  // the 40 digits as the request gave them
    const git::Commit* commit = nullptr;
    std::string_view commit_msg_line;
    std::string_view commit_msg_body;
    CommitSignature signature;
    const git::DiffMeta* meta = nullptr;
    const ChangedFilesTrees* changedfiles_trees = nullptr;
    const Sha256State* changedfiles_h = nullptr;  // nothing absorbed
    std::span<const git::FileDiff> diffs;
    DiffStyle diffstyle = DiffStyle::unified;
    // The cursor over the rows of the diff sections, opened by the gather
    // step; each section's rows are read as the section is written.
    git::DiffRows* diff_rows = nullptr;
};

}  // namespace mk
