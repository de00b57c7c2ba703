#include "server/router.h"

#include <pthread.h>

#include <new>

#include "pages/git_http.h"
#include "pages/repo.h"
#include "public/assets.h"
#include "public/static_routes.h"
#include "repo/git_repo.h"
#include "repo/repo_map.h"
#include "server/forms.h"
#include "server/frame.h"
#include "server/guards.h"
#include "server/path.h"
#include "site/session.h"
#include "site/site.h"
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

// What a row of the site table is handed: the request, the walk positioned
// after the first segment, and the signed-in user.
struct SiteArgs {
    Request& request;
    ResponseBody& body;
    std::pmr::memory_resource& mem;
    Response& response;
    PathIterator& path;
    const User* user;
};

// How a row matches the path: the whole path "/", an empty first segment,
// a first segment equal to the row's text or beginning with it, or any path.
enum class SiteMatch { Root, EmptySegment, Segment, SegmentPrefix, Any };

struct SiteRoute {
    SiteMatch match;
    std::string_view segment;
    Status (*handler)(SiteArgs& args);
};

Status siteIndex(SiteArgs& a) { return handler_index(a.request, a.body, a.mem, a.response, a.user, {}, rootRepoMap()); }
Status siteNotFound(SiteArgs& a) { return respond404(a.body, a.mem, a.response, a.user); }
Status siteMeta(SiteArgs& a) { return handler_meta(a.request, a.body, a.mem, a.response, a.path); }
Status siteRobots(SiteArgs& a) { return a.body.write(robotsText()); }
Status siteTilde(SiteArgs& a) { return handler_tilde(a.request, a.body, a.mem, a.response, a.path, a.user); }

// Walks the repository map from the first segment: a folder path gets its
// index page, a repository its pages (handler_repo), a segment ending ".git"
// that names a repository Git over HTTP, anything else the 404 page.
Status siteRepository(SiteArgs& a) {
    std::pmr::memory_resource& mem = a.mem;
    PathIterator& it = a.path;
    const std::string_view path = a.request.path();
    it.position = 1;
    RepoMap* map = &rootRepoMap();
    for (;;) {
        std::optional<std::string_view> seg = TRY(it.nextDecoded(mem));
        if (!seg || seg->empty()) {
            // The walk ended on a folder; at least one was entered, since the
            // first segment is not empty.
            std::string_view folder = it.position ? path.substr(1, *it.position - 1) : path.substr(1);
            return handler_index(a.request, a.body, mem, a.response, a.user, folder, *map);
        }
        RepoNode* node = map->find(*seg);
        if (node == nullptr) {
            if (seg->size() >= 4 && seg->ends_with(".git")) {
                RepoNode* repo = map->find(seg->substr(0, seg->size() - 4));
                if (repo != nullptr && !repo->isFolder()) {
                    setRoute("/{repo}.git");
                    noteRequestRepository(mem, repo->entry().name);
                    return handler_git(a.request, a.body, mem, a.response, repo->entry(), it);
                }
            }
            return respond404(a.body, mem, a.response, a.user);
        }
        if (node->isFolder()) {
            map = &node->folder();
            continue;
        }
        RepoEntry& entry = node->entry();
        noteRequestRepository(mem, entry.name);
        // The row is named by the repository's full name: for a/b that is
        // "a/b", never "a", or a private repository in a folder would be
        // taken for a mirror and opened to everybody. The map's keys are the
        // decoded segments, so the decoded path walked so far is that name.
        // A row decides only for the repository it was built into: a mirror
        // shares its name with an owned row the map left out, and a row
        // renamed onto this name after the map was built is another
        // repository. A mirror is served by the mirror's rules; an owned
        // entry whose row has gone or changed is no longer at this address.
        std::optional<Repository> row;
        if (!entry.isMirror()) {
            std::string_view rawName = it.position ? path.substr(1, *it.position - 2) : path.substr(1);
            std::string_view fullName = TRY(decodeSegment(mem, rawName));
            row = TRY(byKeyRepositories(fullName, &mem));
            if (!row || row->id != entry.row_id) return respond404(a.body, mem, a.response, a.user);
        }
        // The handle lives for this request only; its destructor releases
        // its caches and mappings whatever the handler returns.
        // The mailmap is loaded by the first commit the handler reads: a
        // 404 or a Git client never needs it.
        // The directory is opened now, by its name, and stays open until the
        // request's hold ends. A folder not there is answered by the page,
        // after its access, as a missing object store is; so is one the
        // server may not read.
        Result<int> dir = repoDir(entry);
        if (!dir && folderFault(dir.error()) == FolderFault::None) return dir.error();
        git::GitRepo repo(&mem, dir ? *dir : -1);
        // A rebuild inside the handler may replace `entry` and the maps:
        // nothing of them is touched once it returns.
        return handler_repo(a.request, a.body, mem, a.response, entry, repo, it, a.user, row);
    }
}

// Read top to bottom; the first row that matches answers. The built-in
// files come before the table, outside the request span and the map's lock
// (handler_real).
constexpr SiteRoute kSiteRoutes[] = {
    {SiteMatch::Root, "/", siteIndex},
    // "//x" and the like: nothing is named by an empty first segment.
    {SiteMatch::EmptySegment, "", siteNotFound},
    {SiteMatch::Segment, "-", siteMeta},
    // The fixed robots text answers at any depth below it.
    {SiteMatch::Segment, kRobotsName, siteRobots},
    {SiteMatch::SegmentPrefix, "~", siteTilde},
    {SiteMatch::Any, "", siteRepository},
};

bool matches(const SiteRoute& r, std::string_view path, std::optional<std::string_view> first) {
    switch (r.match) {
        case SiteMatch::Root: return path == "/";
        case SiteMatch::EmptySegment: return !first || first->empty();
        case SiteMatch::Segment: return first == r.segment;
        case SiteMatch::SegmentPrefix: return first && first->starts_with(r.segment);
        case SiteMatch::Any: return true;
    }
    return false;
}

// Finds the row the path names and calls its handler; runs with the map held
// and inside the request span, both taken by handler_real.
Status dispatch(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                const User* user) {
    const std::string_view path = request.path();
    PathIterator it{path};
    std::optional<std::string_view> first;
    if (path != "/") {
        (void)it.next();  // the empty text before the leading "/"
        first = TRY(it.nextDecoded(mem));
    }
    SiteArgs args{request, body, mem, response, it, user};
    for (const SiteRoute& r : kSiteRoutes)
        if (matches(r, path, first)) return r.handler(args);
    return respond404(body, mem, response, user);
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
    // What another server stored (a repository made private, renamed, made
    // anew) is in the map before this request reads it.
    TRY(followStoredChanges());
    RepoMapHold map;

    std::optional<User> user = TRY(getUserOp(request, response, mem));
    return dispatch(request, body, mem, response, user ? &*user : nullptr);
}

}  // namespace mk
