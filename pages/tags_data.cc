// tags_data.cc: the tag list's order and the tag page's values.
#include "pages/tags_data.h"

#include <algorithm>
#include <cstring>

#include "pages/commit_text.h"
#include "pages/repo_frame.h"
#include "support/costly.h"
#include "support/memory.h"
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

Result<std::optional<TagHead>> readListedTagHead(git::GitRepo& repo, const git::ObjId& id, size_t& refused) {
    Result<std::optional<TagHead>> head = git::readTagHead(repo, id);
    if (head || head.error() != Error::ObjectTooLarge) return head;
    ++refused;
    return std::optional<TagHead>(TagHead{});
}

void warnRefusedTagHeads(const git::GitRepo& repo, std::string_view list, size_t refused) {
    if (refused == 0) return;
    const std::optional<git::GitRepo::Refusal> last = repo.refusedWhole();
    const std::string_view past = last && last->past ? last->past->text() : std::string_view("?");
    log::warning(list, ": ", refused, refused == 1 ? " tag is" : " tags are",
                 " read as having no time and no commit: the last of them needs the object ", past,
                 ", past what is read whole (", repo.wholeObjectLimit(), " bytes)");
}

Result<std::optional<int64_t>> tagTime(git::GitRepo& repo, const git::Ref& tag, size_t& refused) {
    const std::optional<TagHead> head = TRY(readListedTagHead(repo, tag.id, refused));
    if (!head) return std::optional<int64_t>();
    // A tag of a tree or blob, and one whose time does not read, list as 0.
    return std::optional<int64_t>(seconds(head->at));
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
    size_t refused = 0;
    for (const git::Ref& tag : data.refs) {
        // Tags on a few commits are read from the cache without a lookup:
        // each passes a checkpoint itself.
        TRY(costlyCheckpoint());
        std::optional<int64_t> time = TRY(tagTime(repo, tag, refused));
        if (!time) {
            log::warning("tags: leaving out '", std::string_view(tag.label), "': its object ", tag.id.text(),
                         " is missing");
            continue;
        }
        keyed.push_back({*time, &tag});
    }
    warnRefusedTagHeads(repo, "tags", refused);
    // Stable: tags of one time stay in the readers' order, the same on
    // every request.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.time > b.time; });
    TRY(costlyCheckpoint());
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

Result<Tag3Context> tagPageContext(std::pmr::memory_resource& mem, const RepoPageFrame& frame, std::string_view label,
                                   const git::Tag& tag, std::string_view hypenName) {
    Tag3Context ctx{repoPageContext(frame)};
    ctx.ref.label = label;
    ctx.tag.type = git::objectTypeName(tag.type);
    std::memcpy(ctx.tag.object.data(), tag.object.text().data(), 40);
    if (tag.tagger) {
        const std::string_view name = shownPrefix(tag.tagger->name, kShownPersonBytes);
        const std::string_view email = shownPrefix(tag.tagger->email, kShownPersonBytes);
        ctx.tag.tagger = Tag3Tagger{name, email, tag.tagger->email, tag.tagger->at};
        ctx.tag_cut = name.size() < tag.tagger->name.size() || email.size() < tag.tagger->email.size();
    }
    // The commit page's bounds: the start of the first line, and the start
    // of the rest.
    const size_t lf = tag.message.find('\n');
    const std::string_view line = tag.message.substr(0, lf);
    const std::string_view rest = lf == std::string_view::npos ? std::string_view() : tag.message.substr(lf);
    const std::string_view shownLine = shownPrefix(line, kShownSubjectBytes);
    const std::string_view shownRest = shownPrefix(rest, kShownMessageBytes);
    if (shownLine.size() == line.size()) {
        ctx.tag.message = tag.message.substr(0, line.size() + shownRest.size());
    } else {
        auto* p = static_cast<char*>(tryAllocate(mem, shownLine.size() + shownRest.size(), 1));
        if (p == nullptr) return Error::OutOfMemory;
        std::memcpy(p, shownLine.data(), shownLine.size());
        std::memcpy(p + shownLine.size(), shownRest.data(), shownRest.size());
        ctx.tag.message = std::string_view(p, shownLine.size() + shownRest.size());
    }
    ctx.tag_cut = ctx.tag_cut || shownLine.size() < line.size() || shownRest.size() < rest.size();
    ctx.hypen_name = hypenName;
    return ctx;
}

Status renderTagPage(std::pmr::memory_resource& alloc, Writer& w, const Tag3Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

}  // namespace mk
