// tree.cc: the tree route, /{repo}/tree/{ref}/{path}: a folder listing with
// the last commit of every entry, or a file with numbered lines, chosen by
// what the path reaches at the revision.
#include <cstring>
#include <vector>

#include "pages/blob_data.h"
#include "pages/repo_pages.h"
#include "pages/tree_data.h"
#include "repo/refs.h"
#include "server/guards.h"
#include "support/process.h"
#include "tracing/trace.h"

namespace mk {

namespace {

// The frame's view of the repository, from the map entry (the row's levels
// are the entry's: the map is built from the rows).
RepoPageRepo frameRepo(const RepoEntry& entry) {
    RepoPageRepo r;
    r.name = repoName(entry);
    if (entry.headid && entry.headid->size() == 40) {
        std::array<char, 40> id;
        std::memcpy(id.data(), entry.headid->data(), 40);
        r.headid = id;
    }
    r.owner.id = static_cast<int64_t>(entry.owner);
    r.access_readme = entry.access_readme;
    r.access_git_webui = entry.access_git_webui;
    r.access_issues = entry.access_issues;
    return r;
}

Status treeView(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                git::GitRepo& repo, const RefTarget& ref, const git::ObjId& treeId, std::string_view decodedPath,
                const RepoPageFrame& frame) {
    setRoute("/{repo}/tree+tree/{ref}/{path}");
    TRY(ensureTrailingSlashPath(mem, request.path()));
    std::pmr::vector<RepoPageCrumb> crumbs = makeCrumbs(&mem, frame.repo->name, decodedPath);
    TreePageData data = TRY(gatherTreePage(repo, ref.id, treeId, decodedPath));
    Tree3Context ctx = treePageContext(frame, decodedPath, crumbs, data);
    if (!data.complete) {
        // Another request may find more of the last commits: this answer
        // must not be reused in place of that one.
        response.headers.removeHeader("etag");
        response.headers.removeHeader("cache-control");
    }
    TRY(response.headers.addHeader("content-type", "text/html"));
    TRY(response.headers.addHeader("x-page", "tree"));
    return renderTreePage(mem, body, ctx);
}

Status blobView(ResponseBody& body, std::pmr::memory_resource& mem, Response& response, git::GitRepo& repo,
                const RefTarget& ref, const git::ObjId& blobId, std::string_view decodedPath,
                const RepoPageFrame& frame) {
    setRoute("/{repo}/tree+blob/{ref}/{path}");
    std::string_view content = TRY(repo.getBlob(blobId, false));
    std::pmr::vector<Blob3Line> lines = splitBlobLines(&mem, content);
    std::pmr::vector<RepoPageCrumb> crumbs = makeCrumbs(&mem, frame.repo->name, decodedPath);
    Blob3Context ctx = blobPageContext(frame, ref.id, decodedPath, crumbs, lines, content);
    TRY(response.headers.addHeader("content-type", "text/html"));
    TRY(response.headers.addHeader("x-page", "blob"));
    return renderBlobPage(mem, body, ctx);
}

}  // namespace

Status handler_repo_tree(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                         RepoEntry& entry, git::GitRepo& repo, PathIterator& path, const User* user,
                         const std::optional<Repository>& row) {
    SpanScope span(MK_HERE);
    setRoute("/{repo}/tree/{ref}/");
    RefAndPath at = TRY(resolveRefAndPath(request, body, mem, response, repo, path, user, row));
    const RefTarget& ref = at.ref;
    std::string_view decodedPath = at.decodedPath;
    const auto& segments = at.segments;
    bool emptyInside = at.emptyInside;
    // "a//b" and a path beginning with "/": the walk would stop at the empty
    // piece while the crumbs and the search read the whole path, so such a
    // path names nothing.
    if (emptyInside) return respond404(body, mem, response, user);
    std::optional<git::PathTarget> target = TRY(git::walkTreePath(repo, ref.commit->tree, segments));
    if (!target) return respond404(body, mem, response, user);

    std::array<char, 26> uuid;
    TRY(notModified(request, response,
                    {buildVersion, etagUserPart(user, uuid), ref.id.text(), git::objectTypeName(target->type),
                     decodedPath}));

    const RepoPageRepo pageRepo = frameRepo(entry);
    RepoPageFrame frame;
    frame.server_title = process().serverTitle;
    frame.repo = &pageRepo;
    frame.user = user;
    frame.is_mirror = !row.has_value();
    frame.visibility = row ? row->access_git_webui : entry.access_git_webui;
    frame.startid_str = ref.text;

    switch (target->type) {
        case git::ObjectType::blob:
            return blobView(body, mem, response, repo, ref, target->id, decodedPath, frame);
        case git::ObjectType::tree:
            return treeView(request, body, mem, response, repo, ref, target->id, decodedPath, frame);
        case git::ObjectType::commit:
            // A submodule: its commit lives in another repository.
            setRoute("/{repo}/tree+commit/{ref}/{path}");
            return respond404(body, mem, response, user);
        case git::ObjectType::tag: return Error::UnexpectedGitTag;
    }
    return Error::UnexpectedGitTag;
}

}  // namespace mk
