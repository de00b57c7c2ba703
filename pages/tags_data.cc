// tags_data.cc: the tag list's order and the tag page's values.
#include "pages/tags_data.h"

#include <algorithm>
#include <cstring>

#include "pages/repo_frame.h"
#include "support/log.h"
#include "vimo/tag3.h"
#include "vimo/tags3.h"

namespace mk {

namespace {

// Whole seconds, rounded down also before 1970, so that a time a fraction
// of a second before another never sorts after it.
// A time that does not read counts as 0, with the tags of a tree or blob.
int64_t seconds(const std::optional<DateTime>& at) {
    if (!at) return 0;
    const int64_t ms = toUnixMillisSigned(*at);
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

}  // namespace

Result<std::optional<int64_t>> tagTime(git::GitRepo& repo, const git::Ref& tag) {
    std::optional<git::ObjectRef> object = TRY(repo.getObject(tag.id, true));
    if (!object) return std::optional<int64_t>();
    switch (object->type) {
        case git::ObjectType::commit: {
            const git::Commit* commit = TRY(repo.getCommitUnwrap(tag.id, true));
            return std::optional<int64_t>(seconds(commit->committer.at));
        }
        case git::ObjectType::tag: {
            const git::Tag* annotated = TRY(repo.getTagUnwrap(tag.id, true));
            return std::optional<int64_t>(annotated->tagger ? seconds(annotated->tagger->at) : 0);
        }
        default: return std::optional<int64_t>(0);
    }
}

Result<TagsPageData> gatherTagsPage(git::GitRepo& repo, std::pmr::vector<git::Ref> tags) {
    std::pmr::memory_resource* mem = repo.resource();
    TagsPageData data(mem);
    data.refs = std::move(tags);
    struct Keyed {
        int64_t time;
        const git::Ref* ref;
    };
    std::pmr::vector<Keyed> keyed(mem);
    keyed.reserve(data.refs.size());
    for (const git::Ref& tag : data.refs) {
        std::optional<int64_t> time = TRY(tagTime(repo, tag));
        if (!time) {
            log::warning("tags: leaving out '", std::string_view(tag.label), "': its object ", tag.id.text(),
                         " is missing");
            continue;
        }
        keyed.push_back({*time, &tag});
    }
    // Stable: tags of one time stay in the readers' order, the same on
    // every request.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.time > b.time; });
    data.entries.reserve(keyed.size());
    for (const Keyed& k : keyed) data.entries.push_back({k.ref->label});
    return data;
}

Tags3Context tagsPageContext(const RepoPageFrame& frame, const TagsPageData& data) {
    Tags3Context ctx{repoPageContext(frame)};
    ctx.tags = data.entries;
    return ctx;
}

Status renderTagsPage(std::pmr::memory_resource& alloc, Writer& w, const Tags3Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

const git::Ref* findTag(const std::pmr::vector<git::Ref>& tags, std::string_view name) {
    for (const git::Ref& tag : tags)
        if (std::string_view(tag.label) == name) return &tag;
    return nullptr;
}

Tag3Context tagPageContext(const RepoPageFrame& frame, std::string_view label, const git::Tag& tag,
                           std::string_view hypenName) {
    Tag3Context ctx{repoPageContext(frame)};
    ctx.ref.label = label;
    ctx.tag.type = git::objectTypeName(tag.type);
    std::memcpy(ctx.tag.object.data(), tag.object.text().data(), 40);
    if (tag.tagger) ctx.tag.tagger = Tag3Tagger{tag.tagger->name, tag.tagger->email, tag.tagger->at};
    ctx.tag.message = tag.message;
    ctx.hypen_name = hypenName;
    return ctx;
}

Status renderTagPage(std::pmr::memory_resource& alloc, Writer& w, const Tag3Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

}  // namespace mk
