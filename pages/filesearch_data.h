// filesearch_data.h: the file search, /{repo}/filesearch/{ref}/?q=TEXT:
// which paths of one commit's tree hold a text, and the page's rendering.
//
//   std::string_view search = TRY(normaliseFileSearch(mem, q));
//   FileSearchData data = TRY(gatherFileSearch(repo, commit.tree, search, limit));
//   Filesearch3Context ctx = fileSearchPageContext(frame, search, data);
//   TRY(renderFileSearchPage(mem, body, ctx));     // or renderFileSearchHx
//
// Every list lives in the handle's memory resource (the request's).
#pragma once

#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <vector>

#include "pages/repo_frame.h"
#include "repo/git_repo.h"
#include "support/error.h"
#include "support/writer.h"
#include "templates/context/filesearch3.h"

namespace mk {

// How many paths a page lists, and how many suggestions the "Go to file"
// box gets while the visitor types.
inline constexpr size_t kFileSearchPageLimit = 250;
inline constexpr size_t kFileSearchHxLimit = 25;

// The search text as the visitor meant it: every "\" a "/", every run of
// "/" one "/", spaces trimmed at both ends. A copy in `mem` when it changed.
Result<std::string_view> normaliseFileSearch(std::pmr::memory_resource& mem, std::string_view q);

struct FileSearchData {
    explicit FileSearchData(std::pmr::memory_resource* r) : paths(r) {}
    // The first `limit` matching paths of the depth-first walk, then
    // ordered by length (stable). Copies in the handle's resource.
    std::pmr::vector<FileSearchHit> paths;
    uint64_t overflow_count = 0;  // matches past the limit, only counted
};

// The full paths of every file, symbolic link and submodule below `tree`
// that hold `search` as a byte-exact substring. An empty `search` matches
// nothing and reads nothing.
Result<FileSearchData> gatherFileSearch(git::GitRepo& repo, const git::ObjId& tree, std::string_view search,
                                        size_t limit);

Filesearch3Context fileSearchPageContext(const RepoPageFrame& frame, std::string_view search,
                                         const FileSearchData& data);

// The page, and the `datalist` of suggestions an htmx request gets (one
// option per path, also for a single path: it is the best suggestion).
Status renderFileSearchPage(std::pmr::memory_resource& alloc, Writer& w, const Filesearch3Context& ctx);
Status renderFileSearchHx(std::pmr::memory_resource& alloc, Writer& w, const Filesearch3Context& ctx);

}  // namespace mk
