// blob.cc: the file view of the tree route: one file of a repository at a
// revision as numbered lines, once handler_repo_tree (pages/tree.cc) found
// that the path names a blob and answered the ETag; past the shown bound
// (pages/file_page.h), in its bytes, its lines or what its rows write, a
// short page that links the plain file.
#include "pages/blob_data.h"
#include "pages/file_page.h"
#include "pages/page_budget.h"
#include "pages/repo_pages.h"
#include "tracing/trace.h"

namespace mk {

Status blobView(const RepoPageArgs& args, const RefTarget& ref, const git::ObjId& blobId,
                std::string_view decodedPath, const RepoPageFrame& frame) {
    setRoute("/{repo}/tree+blob/{ref}/{path}");
    std::pmr::memory_resource& mem = args.mem;
    const ShownFileBound& bound = shownFileBound();
    // The size decides before anything of the file is read; the lines of a
    // file within it, and what its rows would write, are counted as it is
    // gathered, before a byte of the page.
    const uint64_t size = TRY(args.repo.getObjectSize(blobId));
    BlobPageData data;
    if (size <= bound.bytes) data = TRY(gatherBlobPage(args.repo, blobId));
    const bool tooLarge = size > bound.bytes || data.lines.size() > bound.lines ||
                          !PageBudget(filePageBytes(bound)).draw(data.rowsBytes);
    if (tooLarge) data = BlobPageData{};
    std::pmr::vector<RepoPageCrumb> crumbs = makeCrumbs(&mem, frame.repo->name, decodedPath);
    Blob3Context ctx = blobPageContext(frame, ref.id, decodedPath, crumbs, data);
    ctx.too_large = tooLarge;
    ctx.blob_size = size;
    TRY(htmlPage(args.response, "blob"));
    return renderBlobPage(mem, args.body, ctx);
}

}  // namespace mk
