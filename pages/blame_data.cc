// blame_data.cc: the blame page's context.
#include "pages/blame_data.h"

#include <cstring>

#include "pages/highlight.h"
#include "vimo/blame3.h"

namespace mk {

Blame3Context blamePageContext(const RepoPageFrame& frame, const git::ObjId& commit, std::string_view decodedPath,
                               std::span<const RepoPageCrumb> crumbs, std::string_view blameOutput) {
    Blame3Context ctx{repoPageContext(frame)};
    std::memcpy(ctx.startid_commit.id.data(), commit.id.data(), 40);
    ctx.obj_path = decodedPath;
    ctx.filelanguage = highlightLanguageOrEmpty(decodedPath);
    setFileCrumbs(ctx, crumbs);
    ctx.blame_output = blameOutput;
    return ctx;
}

Status renderBlamePage(std::pmr::memory_resource& alloc, Writer& w, const Blame3Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

}  // namespace mk
