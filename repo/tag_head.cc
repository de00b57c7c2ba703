// tag_head.cc: the header of a tag's object, read from its start.
#include "repo/tag_head.h"

#include <string_view>

#include "support/memory.h"

namespace mk::git {

namespace {

// A header cut at the bound, as far as its last whole line, so that a line
// cut short (a date without the last digits of its zone) is never read as
// another. The lines the parser cannot do without, `required` of them (a
// commit's tree line, a tag's object, type and name), stay even when one is
// cut: no time stands in them.
std::string_view wholeLines(std::string_view text, size_t required) {
    size_t end = 0;
    for (size_t lines = 0; lines < required; ++lines) {
        const size_t nl = text.find('\n', end);
        if (nl == std::string_view::npos) return text;
        end = nl + 1;
    }
    return text.substr(0, text.rfind('\n') + 1);
}

}  // namespace

Result<std::optional<TagHead>> readTagHead(GitRepo& repo, const ObjId& id) {
    std::pmr::memory_resource* mem = repo.resource();
    std::optional<Object> start = TRY(repo.getObjectStart(id, kTagHeadBytes + 1));
    if (!start) return std::optional<TagHead>();
    TagHead head;
    head.type = start->type;
    if (head.type != ObjectType::commit && head.type != ObjectType::tag) return std::optional<TagHead>(head);
    std::string_view text = start->data;
    if (text.size() > kTagHeadBytes) {
        // Read in part: the header, up to the empty line that ends it.
        size_t end = text.find("\n\n");
        if (end == std::string_view::npos) {
            start = TRY(repo.getObjectStart(id, kTagHeadMostBytes + 1));
            if (!start) return std::optional<TagHead>();
            text = start->data;
            end = text.find("\n\n");
        }
        if (end != std::string_view::npos) text = text.substr(0, end + 2);
        else if (text.size() > kTagHeadMostBytes) text = wholeLines(text, head.type == ObjectType::commit ? 1 : 3);
    }
    if (head.type == ObjectType::commit) {
        Commit commit(mem);
        TRY(catchOutOfMemory([&] { commit.raw.assign(text); }));
        TRY(parseCommit(commit));
        head.at = commit.committer.at;
    } else {
        Tag annotated(mem);
        TRY(catchOutOfMemory([&] { annotated.raw.assign(text); }));
        TRY(parseTag(annotated));
        if (annotated.tagger) head.at = annotated.tagger->at;
        head.object = annotated.object;
        head.objectType = annotated.type;
    }
    return std::optional<TagHead>(head);
}

}  // namespace mk::git
