// tree.cc: the tree route, /{repo}/tree/{ref}/{path}: a folder listing with
// the last commit of every entry, or a file with numbered lines
// (pages/blob.cc), chosen by what the path reaches at the revision.
#include <vector>

#include "pages/repo_pages.h"
#include "pages/tree_data.h"
#include "repo/refs.h"
#include "server/guards.h"
#include "support/process.h"
#include "tracing/trace.h"

namespace mk {

namespace {

Status treeView(const RepoPageArgs& args, const RefTarget& ref, const git::ObjId& treeId,
                std::string_view decodedPath, const RepoPageFrame& frame) {
    setRoute("/{repo}/tree+tree/{ref}/{path}");
    std::pmr::memory_resource& mem = args.mem;
    Response& response = args.response;
    TRY(ensureTrailingSlashPath(mem, args.request.path()));
    std::pmr::vector<RepoPageCrumb> crumbs = makeCrumbs(&mem, frame.repo->name, decodedPath);
    TreePageData data = TRY(gatherTreePage(args.repo, ref.id, treeId, decodedPath, treePageSearchLimit(), &treeCommitsCache()));
    Tree3Context ctx = treePageContext(frame, decodedPath, crumbs, data);
    if (!data.complete) {
        // Another request may find more of the last commits: this answer
        // must not be reused in place of that one.
        response.headers.removeHeader("etag");
        response.headers.removeHeader("cache-control");
    }
    TRY(htmlPage(response, "tree"));
    return renderTreePage(mem, args.body, ctx);
}

}  // namespace

Status handler_repo_tree(const RepoPageArgs& args) {
    SpanScope span(MK_HERE);
    const RefAndPath& at = *args.at;
    const RefTarget& ref = at.ref;
    std::string_view decodedPath = at.decodedPath;
    // "a//b" and a path beginning with "/": the walk would stop at the empty
    // piece while the crumbs and the search read the whole path, so such a
    // path names nothing.
    if (at.emptyInside) return respond404(args.body, args.mem, args.response, args.user);
    std::optional<git::PathTarget> target = TRY(git::walkTreePath(args.repo, ref.commit->tree, at.segments));
    if (!target) return respond404(args.body, args.mem, args.response, args.user);
    // The walk stops at a final empty segment, so "main.rs/" reaches the
    // file; but only a folder's path ends in "/", and the file page's crumbs
    // and links read the path as written. The blame and history pages
    // refuse it alike.
    if (target->type == git::ObjectType::blob && at.segments.back().empty())
        return respond404(args.body, args.mem, args.response, args.user);

    std::array<char, 26> uuid;
    TRY(notModified(args.request, args.response,
                    {buildVersion, etagUserPart(args.user, uuid), ref.id.text(), git::objectTypeName(target->type),
                     decodedPath}));

    const RepoPageFrame frame = repoPageFrame(args, ref.text);
    switch (target->type) {
        case git::ObjectType::blob: return blobView(args, ref, target->id, decodedPath, frame);
        case git::ObjectType::tree: return treeView(args, ref, target->id, decodedPath, frame);
        case git::ObjectType::commit:
            // A submodule: its commit lives in another repository.
            setRoute("/{repo}/tree+commit/{ref}/{path}");
            return respond404(args.body, args.mem, args.response, args.user);
        case git::ObjectType::tag: return Error::UnexpectedGitTag;
    }
    return Error::UnexpectedGitTag;
}

}  // namespace mk
