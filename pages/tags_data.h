// tags_data.h: what the tag pages show: the tags newest first, and one
// annotated tag.
//
//   TagsPageData data = TRY(gatherTagsPage(repo, std::move(tags)));
//   Tags3Context ctx = tagsPageContext(frame, data);
//   TRY(renderTagsPage(mem, body, ctx));
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <vector>

#include "repo/git_repo.h"
#include "repo/refs.h"
#include "repo/tag_head.h"
#include "support/error.h"
#include "support/writer.h"
#include "templates/context/tag3.h"
#include "templates/context/tags3.h"

namespace mk {

using git::TagHead;

// A tag's head as a list reads it (git::readTagHead): one that is a delta
// on a base past the bound costs its own row alone, read as a tag of a
// blob (no time, no commit), and counted in `refused`; the list then warns
// once for all of them (warnRefusedTagHeads).
Result<std::optional<TagHead>> readListedTagHead(git::GitRepo& repo, const git::ObjId& id, size_t& refused);
void warnRefusedTagHeads(const git::GitRepo& repo, std::string_view list, size_t refused);

// The time a tag is listed by, in whole seconds since 1970 (negative
// before it): a commit's committer time, an annotated tag's tagger time,
// and 0 for a tag of a tree or blob or whose time does not read, or whose
// head was refused as past the bound (counted in `refused`). nullopt when
// the object the tag names is missing.
Result<std::optional<int64_t>> tagTime(git::GitRepo& repo, const git::Ref& tag, size_t& refused);

struct TagsPageData {
    explicit TagsPageData(std::pmr::memory_resource* r) : refs(r), entries(r) {}
    std::pmr::vector<git::Ref> refs;  // the entries' labels point into it
    std::pmr::vector<Tags3Entry> entries;
};

// `tags` (getTags order) newest first by tagTime; tags of equal time keep
// their order. A tag whose object is missing is left off, with a log line.
Result<TagsPageData> gatherTagsPage(git::GitRepo& repo, std::pmr::vector<git::Ref> tags);

Tags3Context tagsPageContext(const RepoPageFrame& frame, const TagsPageData& data);
Status renderTagsPage(std::pmr::memory_resource& alloc, Writer& w, const Tags3Context& ctx);

// The first tag whose label is `name`, byte for byte; nullptr for none.
const git::Ref* findTag(const std::pmr::vector<git::Ref>& tags, std::string_view name);

// The tag page of the annotated tag `tag`, shown under `label`: its message
// and tagger within the commit page's bounds (pages/commit_text.h), joined
// in `mem` where the first line is cut.
Result<Tag3Context> tagPageContext(std::pmr::memory_resource& mem, const RepoPageFrame& frame, std::string_view label,
                                   const git::Tag& tag, std::string_view hypenName);
Status renderTagPage(std::pmr::memory_resource& alloc, Writer& w, const Tag3Context& ctx);

}  // namespace mk
