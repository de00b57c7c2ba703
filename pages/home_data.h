// home_data.h: what a repository's home page shows: the README of the HEAD
// commit's root tree as HTML, or nothing for a repository without a HEAD
// (the page then shows the empty notice and the push commands).
//
//   HomeReadme readme = TRY(gatherReadme(repo, headId, bound.bytes, filePageBytes(bound)));
//   Repository3Context ctx = homePageContext(frame, readme.html, ...);
//   ctx.readme_too_large = readme.tooLarge;
//   TRY(renderHomePage(mem, body, ctx));
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>

#include "repo/git_repo.h"
#include "storage/records.h"
#include "support/error.h"
#include "support/writer.h"
#include "templates/context/repository3.h"

namespace mk {

// The README candidates in their order of preference; a name matches when
// it equals one with its letters A-Z taken as a-z.
enum class ReadmeKind { plain, markdown };
struct ReadmeCandidate {
    std::string_view name;
    ReadmeKind kind;
};
inline constexpr ReadmeCandidate kReadmeCandidates[] = {
    {"readme", ReadmeKind::plain}, {"readme.txt", ReadmeKind::plain}, {"readme.md", ReadmeKind::markdown}};

// The README entry of a root tree: the first blob (file or symbolic link)
// named by the first candidate that has one. A folder or submodule of the
// name never matches, and the search for that name goes on.
struct ReadmeEntry {
    const git::TreeEntry* entry;
    ReadmeKind kind;
};
std::optional<ReadmeEntry> findReadme(const git::Tree& root);

// The README of `head`'s root tree as HTML, in the handle's memory:
// "<pre>" + the text escaped + "</pre>", or a "markdown" div holding the
// renderer's HTML, or the paragraph saying none was found. A README of more
// than `maxBytes` bytes is not read, and one whose HTML would pass
// `htmlBytes` or outgrows the request's memory is dropped: either way
// `html` is empty and `tooLarge` names the file, which the page links
// instead. A missing commit, tree or blob is an error (MissingGitObject).
struct HomeReadme {
    std::string_view html;
    std::string_view tooLarge;
};
Result<HomeReadme> gatherReadme(git::GitRepo& repo, const git::ObjId& head, uint64_t maxBytes,
                                uint64_t htmlBytes = UINT64_MAX);

// The push commands' address: "https" exactly when the request came over
// HTTPS as "x-forwarded-proto" says, and the host the request frame settled.
struct PushAddress {
    std::string_view scheme;
    std::string_view host;
};

Repository3Context homePageContext(const RepoPageFrame& frame, std::string_view readme, std::string_view description,
                                   AccessLevel pushLevel, PushAddress address);
Status renderHomePage(std::pmr::memory_resource& alloc, Writer& w, const Repository3Context& ctx);

}  // namespace mk
