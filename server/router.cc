#include "server/router.h"

#include <pthread.h>

#include <new>

#include "site/session.h"
#include "site/site.h"
#include "pages/repo.h"
#include "public/assets.h"
#include "public/static_routes.h"
#include "pages/git_http.h"
#include "repo/git_repo.h"
#include "repo/repo_map.h"
#include "server/forms.h"
#include "server/guards.h"
#include "server/path.h"
#include "storage/model.h"
#include "tracing/trace.h"

namespace mk {

namespace {

// Answers a built-in file, or none when the path is not one. Built-in files
// are served before the request span and the map hold: they need neither.
std::optional<Status> builtinFile(Request& request, ResponseBody& body, Response& response) {
    auto answer = answerBuiltinPath(request.path(), request.query(), request.method == Method::GET);
    if (!answer) return std::nullopt;
    return writeStaticAnswer(*answer, body, response);
}

// Finds what the path names and calls its handler; runs with the map held
// and inside the request span, both taken by handler_real.
Status dispatch(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                const User* user) {
    std::string_view path = request.path();
    if (path == "/") return handler_index(request, body, mem, response, user, {}, rootRepoMap());

    PathIterator it{path};
    (void)it.next();  // the empty text before the leading "/"
    std::optional<std::string_view> first = TRY(it.nextDecoded(mem));
    // "//x" and the like: nothing is named by an empty first segment.
    if (!first || first->empty()) return respond404(body, mem, response, user);

    if (*first == "-") return handler_meta(request, body, mem, response, it);
    if (*first == "robots.txt") return body.write(robotsText());
    if (first->starts_with('~')) return handler_tilde(request, body, mem, response, it, user);

    it.position = 1;
    RepoMap* map = &rootRepoMap();
    for (;;) {
        std::optional<std::string_view> seg = TRY(it.nextDecoded(mem));
        if (!seg || seg->empty()) {
            // The walk ended on a folder; at least one was entered, since the
            // first segment is not empty.
            std::string_view folder = it.position ? path.substr(1, *it.position - 1) : path.substr(1);
            return handler_index(request, body, mem, response, user, folder, *map);
        }
        RepoNode* node = map->find(*seg);
        if (node == nullptr) {
            if (seg->size() >= 4 && seg->ends_with(".git")) {
                RepoNode* repo = map->find(seg->substr(0, seg->size() - 4));
                if (repo != nullptr && !repo->isFolder())
                    return handler_git(request, body, mem, response, repo->entry(), it);
            }
            return respond404(body, mem, response, user);
        }
        if (node->isFolder()) {
            map = &node->folder();
            continue;
        }
        RepoEntry& entry = node->entry();
        // The row is named by the repository's full name: for a/b that is
        // "a/b", never "a", or a private repository in a folder would be
        // taken for a mirror and opened to everybody. The map's keys are the
        // decoded segments, so the decoded path walked so far is that name.
        std::string_view rawName = it.position ? path.substr(1, *it.position - 2) : path.substr(1);
        std::string_view fullName = TRY(decodeSegment(mem, rawName));
        std::optional<Repository> row = TRY(byKeyRepositories(fullName, &mem));
        // The handle lives for this request only; its destructor releases
        // its caches and mappings whatever the handler returns.
        // The mailmap is loaded by the first commit the handler reads: a
        // 404 or a Git client never needs it.
        git::GitRepo repo(&mem, entry.dir.get());
        // A rebuild inside the handler may replace `entry` and the maps:
        // nothing of them is touched once it returns.
        return handler_repo(request, body, mem, response, entry, repo, it, user, row);
    }
}

}  // namespace

Status handler_real(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response) {
    if (std::optional<Status> answered = builtinFile(request, body, response)) return *answered;

    Span span;
    beginSpanRequest(span, MK_HERE, methodName(request.method), request.path(), request.query());
    // Every way out lets the map go, then ends the span, in that order.
    struct Release {
        Span& span;
        ~Release() { endSpan(span); }
    } release{span};
    RepoMapHold map;

    std::optional<User> user = TRY(getUserOp(request, response, mem));
    return dispatch(request, body, mem, response, user ? &*user : nullptr);
}

}  // namespace mk
