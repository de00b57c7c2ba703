// blob.cc: the file view of the tree route: one file of a repository at a
// revision as numbered lines, once handler_repo_tree (pages/tree.cc) found
// that the path names a blob and answered the ETag.
#include "pages/blob_data.h"
#include "pages/repo_pages.h"
#include "tracing/trace.h"

namespace mk {

Status blobView(const RepoPageArgs& args, const RefTarget& ref, const git::ObjId& blobId,
                std::string_view decodedPath, const RepoPageFrame& frame) {
    setRoute("/{repo}/tree+blob/{ref}/{path}");
    std::pmr::memory_resource& mem = args.mem;
    const BlobPageData data = TRY(gatherBlobPage(args.repo, blobId));
    std::pmr::vector<RepoPageCrumb> crumbs = makeCrumbs(&mem, frame.repo->name, decodedPath);
    Blob3Context ctx = blobPageContext(frame, ref.id, decodedPath, crumbs, data);
    TRY(args.response.headers.addHeader("content-type", "text/html"));
    TRY(args.response.headers.addHeader("x-page", "blob"));
    return renderBlobPage(mem, args.body, ctx);
}

}  // namespace mk
