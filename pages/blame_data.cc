// blame_data.cc: the blame page's data and context.
#include "pages/blame_data.h"

#include "pages/file_page.h"
#include "pages/highlight.h"
#include "vimo/blame3.h"

namespace mk {

Status gatherBlamePage(BlamePageData& data, git::GitRepo& repo, const git::ObjId& commit, const git::ObjId& blobId,
                       std::string_view decodedPath, const git::RunBound& bound) {
    data.tooLarge = TRY(fileTooLargeToShow(repo, blobId, shownFileBound()));
    if (data.tooLarge) return {};
    const git::Commit* c = TRY(repo.getCommitUnwrap(commit, true));
    if (!TRY(git::gitFindsPath(repo, c->tree, decodedPath))) {
        data.gitFindsNoPath = true;
        return {};
    }
    data.output = TRY(git::getBlame(repo.dir(), commit, decodedPath, bound));
    data.rows.emplace(repo.resource(), data.output);
    return {};
}

Blame3Context blamePageContext(const RepoPageFrame& frame, const git::ObjId& commit, std::string_view decodedPath,
                               std::span<const RepoPageCrumb> crumbs, BlamePageData& data) {
    Blame3Context ctx{filePageContext(frame, commit.id, decodedPath, crumbs)};
    ctx.filelanguage = highlightLanguageOrEmpty(decodedPath);
    ctx.too_large = data.tooLarge;
    ctx.blame_rows = data.rows ? &*data.rows : nullptr;
    return ctx;
}

Status renderBlamePage(std::pmr::memory_resource& alloc, Writer& w, const Blame3Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

}  // namespace mk
