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
#include "support/error.h"
#include "support/writer.h"
#include "templates/context/tag3.h"
#include "templates/context/tags3.h"

namespace mk {

// What a list reads of the object a tag names: its kind and, from its
// header alone, a commit's committer time, or an annotated tag's tagger
// time and what it points at. The message, which no list shows and a push
// may make megabytes long, is read no further than its start: a header
// that ends within kTagHeadBytes costs that much, a longer one (no tag or
// commit written by hand has one) a read of the object, let go at once.
inline constexpr size_t kTagHeadBytes = 8192;
struct TagHead {
    git::ObjectType type = git::ObjectType::blob;
    std::optional<DateTime> at;  // none without a time that reads
    // An annotated tag's target and its kind.
    git::ObjId object;
    git::ObjectType objectType = git::ObjectType::blob;
};
// nullopt when the object is missing.
Result<std::optional<TagHead>> readTagHead(git::GitRepo& repo, const git::ObjId& id);

// The time a tag is listed by, in whole seconds since 1970 (negative
// before it): a commit's committer time, an annotated tag's tagger time,
// and 0 for a tag of a tree or blob or whose time does not read.
// nullopt when the object the tag names is missing.
Result<std::optional<int64_t>> tagTime(git::GitRepo& repo, const git::Ref& tag);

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
