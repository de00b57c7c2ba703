#include "pages/repo.h"

#include "server/guards.h"
#include "tracing/trace.h"

namespace mk {

Status handler_repo(Request&, ResponseBody& body, std::pmr::memory_resource& mem, Response& response, RepoEntry&,
                    git::GitRepo&, PathIterator&, const User* user, const std::optional<Repository>&) {
    setRoute("/{repo}/*");
    return respond404(body, mem, response, user);
}

}  // namespace mk
