// The index, folder and user pages.
#include <unordered_map>

#include "accounts/access.h"
#include "server/guards.h"
#include "site/repo_lists.h"
#include "site/site.h"
#include "support/process.h"
#include "tracing/trace.h"
#include "vimo/index3.h"
#include "vimo/user3.h"

namespace mk {

Status handler_index(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                     const User* user, std::string_view folderPath, RepoMap& map) {
    SpanScope span(MK_HERE);
    setRoute("/");
    TRY(ensureNoQuery(request, body));
    TRY(ensureTrailingSlashPath(mem, request.path()));
    std::pmr::vector<RepoListEntry> list(&mem);
    UserCache users(&mem);
    TRY(collectRepoList(mem, list, users, folderPath, map, user));
    sortRepoList(list, mem);
    TRY(response.headers.addHeader("content-type", "text/html"));
    TRY(response.headers.addHeader("x-page", "index"));
    Index3Context ctx{process().serverTitle, user, list};
    return vimo::compile(mem, body, ctx);
}

Status handler_tilde(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                     PathIterator& it, const User* user) {
    SpanScope span(MK_HERE);
    setRoute("/~{username}");
    TRY(response.headers.setHeader("x-route", "/~{username}"));
    TRY(ensureNoQuery(request, body));
    if (it.next()) return fail(body, 404);
    TRY(ensureMethod(body));
    // The name as the path holds it, not decoded: user names are matched
    // byte for byte.
    const std::string_view name = request.path().substr(2);
    std::optional<User> target = TRY(byKeyUsersName(name, &mem));
    if (!target) return respond404(body, mem, response, user);
    std::pmr::vector<Repository> rows = TRY(byKeyAllRepositoriesOwner(target->id, &mem));
    // The owner and the administrator see every repository of the account;
    // anybody else only what the lists show them, or the page would name
    // private repositories and their descriptions to the world.
    const bool seesAll = isAdminOrRepoOwner(user, static_cast<int64_t>(target->id));
    std::pmr::vector<RepoListEntry> list(&mem);
    for (const Repository& row : rows) {
        const RepoEntry* entry = findRepoEntry(rootRepoMap(), row.name);
        if (entry == nullptr) continue;  // its directory is gone: the map left it out
        if (!seesAll && !listVisible(entry->access_git_webui, user, entry->owner)) continue;
        RepoListEntry e;
        e.owner = &*target;
        e.name = entry->name;
        e.description = entry->description;
        e.access = entry->access_git_webui;
        e.head = TRY(headCommitTime(mem, *entry));
        list.push_back(e);
    }
    TRY(response.headers.addHeader("content-type", "text/html"));
    TRY(response.headers.addHeader("x-page", "user"));
    User3Context ctx{process().serverTitle, user, &*target, list};
    return vimo::compile(mem, body, ctx);
}

}  // namespace mk
