// blob3.h: the context of the blob page (templates/src/blob3.vimo), one
// file of a repository at a revision with numbered lines. blobPageContext
// (pages/blob_data.h) fills it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "storage/records.h"
#include "templates/context/repo_page.h"

namespace mk {

struct Blob3Line {
    uint32_t number = 0;       // from 1
    std::string_view content;  // the line without its "\n", into blob_content
};

struct Blob3CommitId {
    std::array<char, 40> id{};
};

struct Blob3Context : RepoPageContext {
    Blob3CommitId startid_commit;  // the commit the ref resolved to
    std::string_view obj_path;     // the file's path, no leading "/"
    std::string_view filelanguage;  // "" when no rule names one
    std::span<const RepoPageCrumb> crumbs;      // the folders holding the file, root first
    std::optional<RepoPageCrumb> crumbs_last;   // the file itself
    std::span<const Blob3Line> lines;
    std::string_view blob_content;
};

}  // namespace mk
