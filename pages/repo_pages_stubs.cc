// repo_pages_stubs.cc: first cut of the tree and file views: the route and
// the 404 page, until their own files replace this one.
#include "pages/repo_pages.h"

#include "server/guards.h"
#include "tracing/trace.h"

namespace mk {

Status handler_repo_tree(Request&, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                         RepoEntry&, git::GitRepo&, PathIterator&, const User* user,
                         const std::optional<Repository>&) {
    SpanScope span(MK_HERE);
    setRoute("/{repo}/tree/{ref}/");
    return respond404(body, mem, response, user);
}

Status handler_repo_blob(Request&, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                         RepoEntry&, git::GitRepo&, PathIterator&, const User* user,
                         const std::optional<Repository>&) {
    SpanScope span(MK_HERE);
    setRoute("/{repo}/tree+blob/{ref}/{path}");
    return respond404(body, mem, response, user);
}

}  // namespace mk
