// tags.cc: the tags route: /{repo}/tags/ lists the tags newest first, and
// /{repo}/tags/{tag} shows an annotated tag or sends a lightweight one on
// to its commit.
#include "pages/repo_pages.h"
#include "pages/tags_data.h"
#include "server/guards.h"
#include "support/log.h"
#include "tracing/trace.h"

namespace mk {

namespace {

// The name is looked up in the list the caller already read, and the type of the object it names
// picks the answer: a commit redirects, an annotated tag renders, and a tree or blob is a 404.
Status tagPage(const RepoPageArgs& args, const std::pmr::vector<git::Ref>& tags) {
    setRoute("/{repo}/tags/{tag}");
    std::pmr::memory_resource& mem = args.mem;
    // The whole rest, "/" included, decoded once: a tag name may hold "/"
    // and any byte its link encoded.
    const std::string_view name = TRY(decodeSegment(mem, args.path.rest()));
    const git::Ref* tag = findTag(tags, name);
    if (tag == nullptr) return respond404(args.body, mem, args.response, args.user);
    std::optional<git::ObjectRef> object = TRY(args.repo.getObject(tag->id, true));
    if (!object) {
        log::warning("tags: '", name, "' names the missing object ", tag->id.text());
        return respond404(args.body, mem, args.response, args.user);
    }
    if (object->type == git::ObjectType::commit) {
        std::pmr::string location(&mem);
        // For a tag in repository gather this gives /gather/commit/ followed by the id the tag
        // names, which here is the commit's own.
        location.append("/").append(args.entry.name).append("/commit/").append(tag->id.text());
        return redirectTo(args.response, location);
    }
    if (object->type != git::ObjectType::tag) return respond404(args.body, mem, args.response, args.user);
    const git::Tag* annotated = TRY(args.repo.getTagUnwrap(tag->id, true));
    const RepoPageFrame frame = repoPageFrame(args);
    // The context keeps views of the label and of the annotated tag's text, so the caller's tags
    // must stay alive until the render below returns.
    Tag3Context ctx = TRY(tagPageContext(mem, frame, tag->label, *annotated, args.entry.hypen_name));
    TRY(htmlPage(args.response, "tags"));
    return renderTagPage(mem, args.body, ctx);
}

}  // namespace

Status handler_repo_tags(const RepoPageArgs& args) {
    SpanScope span(MK_HERE);
    std::pmr::memory_resource& mem = args.mem;
    std::pmr::vector<git::Ref> tags = TRY(git::getTags(args.repo, &mem));

    // Stepping a copy leaves args.path unmoved, so tagPage's rest() still starts at the tag name.
    PathIterator peek = args.path;
    if (std::optional<std::string_view> seg = peek.next(); seg && !seg->empty()) return tagPage(args, tags);

    std::optional<std::string_view> empty = TRY(args.path.nextDecoded(mem));
    std::optional<std::string_view> more = TRY(args.path.nextDecoded(mem));
    // The first segment is absent or empty by now, so a path like /gather/tags//x stops here
    // rather than showing the list.
    if (empty && more && !more->empty()) return fail(args.body, 404);
    TRY(ensureTrailingSlashPath(mem, args.request.path()));
    // The refs move into data, whose entries point at their labels: tags is not to be read after
    // this, and data must outlive ctx.
    TagsPageData data = TRY(gatherTagsPage(args.repo, std::move(tags)));
    const RepoPageFrame frame = repoPageFrame(args);
    Tags3Context ctx = tagsPageContext(frame, data);
    TRY(htmlPage(args.response, "tags"));
    return renderTagsPage(mem, args.body, ctx);
}

}  // namespace mk
