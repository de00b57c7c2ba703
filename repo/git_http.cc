#include "repo/git_http.h"

#include "server/guards.h"
#include "tracing/trace.h"

namespace mk {

Status handler_git(Request&, ResponseBody& body, std::pmr::memory_resource& mem, Response& response, RepoEntry&,
                   PathIterator&) {
    setRoute("/{repo}.git/*");
    return respond404(body, mem, response, nullptr);
}

}  // namespace mk
