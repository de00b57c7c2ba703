// repo_frame.cc: the breadcrumbs every repository page at a path shows,
// and the base of the context of a page of one file.
#include "pages/repo_frame.h"

namespace mk {

std::pmr::vector<RepoPageCrumb> makeCrumbs(std::pmr::memory_resource* mem, std::string_view repoName,
                                           std::string_view decodedPath) {
    std::pmr::vector<RepoPageCrumb> crumbs(mem);
    crumbs.push_back({repoName, 0});
    for (size_t start = 0;;) {
        const size_t slash = decodedPath.find('/', start);
        if (slash == std::string_view::npos) {
            crumbs.push_back({decodedPath.substr(start), 0});
            break;
        }
        crumbs.push_back({decodedPath.substr(start, slash - start), 0});
        start = slash + 1;
    }
    // The next-to-last crumb is the page's own folder level; each earlier
    // one lies a folder higher. The last keeps 0.
    const size_t count = crumbs.size();
    for (size_t k = 0; k + 2 <= count; ++k) crumbs[count - 2 - k].depth = k;
    return crumbs;
}

FilePageContext filePageContext(const RepoPageFrame& frame, const std::array<char, 40>& commit,
                                std::string_view decodedPath, std::span<const RepoPageCrumb> crumbs) {
    FilePageContext ctx{repoPageContext(frame)};
    ctx.startid_commit.id = commit;
    ctx.obj_path = decodedPath;
    if (!crumbs.empty()) {
        ctx.crumbs = crumbs.first(crumbs.size() - 1);
        ctx.crumbs_last = crumbs.back();
    }
    return ctx;
}

}  // namespace mk
