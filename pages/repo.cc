#include "pages/repo.h"

#include "repo/git_http.h"
#include "repo/mirrors.h"
#include "server/guards.h"
#include "tracing/trace.h"

namespace mk {

Status handler_repo(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                    RepoEntry& entry, git::GitRepo&, PathIterator& path, const User* user,
                    const std::optional<Repository>& row) {
    setRoute("/{repo}/");
    // Git clients are served by Git over HTTP at any path of the repository.
    if (auto ua = request.headers.getHeader("user-agent"); ua && ua->starts_with("git/"))
        return handler_git(request, body, mem, response, entry, path);
    std::optional<std::string_view> seg = TRY(path.nextDecoded(mem));
    if (seg && *seg == "pull") return handler_repo_pull(request, body, mem, entry, path, row);
    setRoute("/{repo}/*");
    return respond404(body, mem, response, user);
}

}  // namespace mk
