#include "pages/repo.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "accounts/access.h"
#include "pages/file_page.h"
#include "pages/git_http.h"
#include "pages/repo_pages.h"
#include "repo/refs.h"
#include "server/forms.h"
#include "server/guards.h"
#include "support/costly.h"
#include "support/log.h"
#include "support/memory.h"
#include "support/process.h"
#include "support/strings.h"
#include "support/ulid.h"
#include "tracing/trace.h"

namespace mk {

std::string_view repoName(const RepoEntry& entry) { return entry.name; }

RepoPageRepo repoPageRepo(const RepoEntry& entry) {
    RepoPageRepo r;
    r.name = repoName(entry);
    if (entry.headid && entry.headid->size() == 40) {
        std::array<char, 40> id;
        std::memcpy(id.data(), entry.headid->data(), 40);
        r.headid = id;
    }
    r.owner.id = static_cast<int64_t>(entry.owner);
    r.access_readme = entry.access_readme;
    r.access_git_webui = entry.access_git_webui;
    r.access_issues = entry.access_issues;
    return r;
}

RepoPageFrame repoPageFrame(const RepoPageArgs& args, std::string_view startid) {
    RepoPageFrame frame;
    frame.server_title = process().serverTitle;
    frame.repo = &args.pageRepo;
    frame.user = args.user;
    frame.is_mirror = !args.row.has_value();
    frame.visibility = args.row ? args.row->access_git_webui : args.entry.access_git_webui;
    frame.startid_str = startid;
    return frame;
}

Status htmlPage(Response& response, std::string_view page) {
    TRY(response.headers.addHeader("content-type", "text/html"));
    return response.headers.addHeader("x-page", page);
}

git::RunBound gitRunBound(const RepoPageArgs& args) {
    git::RunBound bound;
    if (args.request.connection != nullptr) {
        bound.client = args.request.connection->socket;
        bound.answerOnWire = [&body = args.body] { return body.onWire(); };
    }
    bound.repo = args.entry.name;
    return bound;
}

namespace {

Status gitClient(const RepoPageArgs& a) { return handler_git(a.request, a.body, a.mem, a.response, a.entry, a.path); }
Status searchPage(const RepoPageArgs& a) { return handler_repo_search(a); }

bool isGitClient(const Request& request) {
    std::optional<std::string_view> ua = request.headers.getHeader("user-agent");
    return ua && ua->size() >= 4 && ua->starts_with("git/");
}

// How a row of the repository table matches: a Git client (by its
// "user-agent") at any path of the repository, or the page's segment, taken
// once and percent-decoded ("" also stands for no segment at all).
enum class RepoMatch { GitClient, Segment };

// The method and path rules of a row, any of them together.
enum PathRule : unsigned {
    kAnyPath = 0,
    kGetOnly = 1,       // anything but GET (HEAD too) is 405
    kNothingBelow = 2,  // the segment ends the path: anything after it, a "/" too, is the plain 404
    kNoQuery = 4,       // a query longer than "?" is the plain 404
    kSlash = 8,         // without a final "/": 303 to the path with it
    kNoDeeper = 16,     // one more segment, and it empty: "/x/y" below "/x/" is the plain 404
};

// Which of the repository's levels guards a page, and what a refusal looks
// like: 403 "access denied", or the plain 404 that hides that there is a
// repository at all.
enum class AccessRule { None, WebUi, ReadmeHidden };

// What the page starts from once the guards passed, each including the one
// before: nothing read, the HEAD commit (none: the 404 page), the {ref}
// segment, the rest of the path, the file that path names.
enum class Start { Nothing, Head, Ref, RefAndPath, File };

// What a page costs. A cheap one reads a little, and whatever it spends
// past a cheap page's CPU is caught at a checkpoint of the store or of its
// long loops. A costly one (a run of git, a walk of history, a code search)
// can cost seconds: it is admitted among the costly places before it spends
// (admitRoute), once its page knows that no answer ready at no cost (a 304,
// a kept result, a form without a query) serves the request. The name is
// the work's, as the log tells a refusal.
struct Cost {
    std::string_view costly;  // "" for a cheap page
};
constexpr Cost costlyUnlessReady(std::string_view what) { return Cost{what}; }

struct RepoNeeds {
    unsigned path = kAnyPath;
    AccessRule access = AccessRule::None;
    Start start = Start::Nothing;
    Cost cost = {};
};

struct RepoRoute {
    RepoMatch match;
    std::string_view segment;
    std::string_view route;  // what the trace records as http.route; a page may refine it
    RepoNeeds needs;
    Status (*handler)(const RepoPageArgs& args);
};

// Read top to bottom; the first row that matches answers, and a segment no
// row names gets the 404 page. A page checks for itself only what comes in
// an order of its own, and says why where it does.
constexpr RepoRoute kRepoRoutes[] = {
    {RepoMatch::GitClient, "", "/{repo}.git", {}, gitClient},
    {RepoMatch::Segment, "", "/{repo}/", {kNoQuery | kSlash, AccessRule::ReadmeHidden}, handler_repo_home},
    {RepoMatch::Segment, "heads", "/{repo}/heads/", {kNoQuery | kSlash | kNoDeeper, AccessRule::WebUi, Start::Head},
     handler_repo_heads},
    {RepoMatch::Segment, "tags", "/{repo}/tags/", {kNoQuery, AccessRule::WebUi, Start::Head}, handler_repo_tags},
    {RepoMatch::Segment, "log", "/{repo}/log/", {kSlash | kNoDeeper, AccessRule::WebUi}, handler_repo_log},
    {RepoMatch::Segment, "tree", "/{repo}/tree/{ref}/", {kNoQuery, AccessRule::WebUi, Start::RefAndPath},
     handler_repo_tree},
    {RepoMatch::Segment, "miller", "/{repo}/miller/{ref}/", {kAnyPath, AccessRule::WebUi, Start::Ref},
     handler_repo_miller},
    {RepoMatch::Segment, "commit", "/{repo}/commit/{hash}",
     {kAnyPath, AccessRule::WebUi, Start::Head, costlyUnlessReady("a commit's diff")}, handler_repo_commit},
    {RepoMatch::Segment, "plain", "/{repo}/plain/{ref}/", {kNoQuery, AccessRule::WebUi, Start::RefAndPath},
     handler_repo_plain},
    {RepoMatch::Segment, "filesearch", "/{repo}/filesearch/{ref}/", {kGetOnly, AccessRule::WebUi, Start::Ref},
     handler_repo_filesearch},
    {RepoMatch::Segment, "blame", "/{repo}/blame/{ref}/{path}",
     {kNoQuery, AccessRule::WebUi, Start::File, costlyUnlessReady("a blame")}, handler_repo_blame},
    {RepoMatch::Segment, "history", "/{repo}/history/{ref}/{path}",
     {kNoQuery, AccessRule::WebUi, Start::File, costlyUnlessReady("a path's history")}, handler_repo_history},
    {RepoMatch::Segment, "search", "/{repo}/search/{ref}/",
     {kGetOnly, AccessRule::WebUi, Start::Ref, costlyUnlessReady("a code search")}, searchPage},
    {RepoMatch::Segment, "pull", "/{repo}/pull", {}, handler_repo_pull},
    {RepoMatch::Segment, "issues", "/{repo}/issues/", {}, handler_repo_issues},
    {RepoMatch::Segment, "settings", "/{repo}/settings", {kNothingBelow | kNoQuery}, handler_repo_settings},
};

// What the needs read, held for as long as the page runs.
struct Started {
    std::optional<git::ObjId> head;
    std::optional<RefTarget> ref;
    std::optional<RefAndPath> at;
    std::optional<FilePage> file;
};

// The rest of the path after the {ref} segment.
Result<RefAndPath> refAndPath(const RepoPageArgs& args, const RefTarget& ref) {
    std::pmr::memory_resource& mem = args.mem;
    PathIterator& path = args.path;
    std::string_view decodedPath = TRY(decodeSegment(mem, path.rest()));
    std::pmr::vector<std::string_view> segments(&mem);
    bool emptyInside = false;
    for (size_t guard = 0; guard <= path.path.size(); ++guard) {
        std::optional<std::string_view> seg = TRY(path.nextDecoded(mem));
        if (!seg) break;
        if (!segments.empty() && segments.back().empty()) emptyInside = true;
        segments.push_back(*seg);
    }
    return RefAndPath{ref, decodedPath, std::move(segments), emptyInside};
}

// Reads what the page starts from into `started` and points `args` at it.
Status startPage(Start start, RepoPageArgs& args, Started& started) {
    if (start == Start::Nothing) return {};
    started.head = TRY(git::getHEAD(&args.mem, args.repo.dir()));
    followHeadSeen(args.entry, started.head);
    if (!started.head) return respond404(args.body, args.mem, args.response, args.user);
    // The page shows the HEAD it read: the map that lacked it (a HEAD
    // refused to the server until now) holds it from the next request.
    args.pageRepo.headid = started.head->id;
    args.head = &*started.head;
    if (start == Start::Head) {
        // A store without HEAD's commit because it holds none (an objects
        // folder emptied, or a link to some other folder) is every page's
        // fault, said by name (partAtFault), not each page's own way: a
        // 404, an empty list.
        if (!TRY(args.repo.holdsObject(*started.head)) && partAtFault(args.repo.dir()))
            return Error::MissingGitObject;
        return {};
    }
    const git::Commit* head = TRY(args.repo.getCommitUnwrap(*started.head, true));
    followHeadCommitSeen(args.entry);
    started.ref = TRY(resolveRef(args.body, args.mem, args.response, args.request, args.path, *started.head, *head,
                                 args.repo, args.user));
    args.ref = &*started.ref;
    if (start == Start::Ref) return {};
    started.at = TRY(refAndPath(args, *started.ref));
    args.at = &*started.at;
    if (start == Start::RefAndPath) return {};
    started.file = TRY(resolveFilePage(args, std::move(*started.at)));
    args.at = &started.file->at;
    args.ref = &started.file->at.ref;
    args.file = &*started.file;
    return {};
}

// A repository whose alternates name an object store that is not there has
// lost the objects that store held: which of them a page happens to need
// would decide between a page, a 404 and an error, so every page answers
// the one error that says what is wrong, and the operator hears which
// store it is, once a request, until the store is back.
Status ensureObjectStores(const RepoPageArgs& args) {
    // An objects folder that is a link to nothing reads as a store with no
    // object in it: every page would show the repository empty.
    struct stat st;
    if (::fstatat(args.repo.dir(), "objects", &st, 0) != 0 && errno == ENOENT) {
        if (std::optional<PartFault> part = partAtFault(args.repo.dir()))
            return failPartFault(args.response, args.body, args.entry, *part);
    }
    const std::optional<git::GitRepo::MissingStore> missing = TRY(args.repo.missingStore());
    if (!missing) return {};
    log::error("repository ", args.entry.name, ": the object store '", missing->named,
               "' named in objects/info/alternates is not there (", errorName(missing->why),
               "): its objects are missing, and its pages answer 500 until it is back");
    // That line is the request's one: the frame adds none.
    args.response.told = true;
    return failWithMessage(args.body, 500, "this repository's objects are missing: an object store it names is not there");
}

// A tree, commit or tag past what is read whole, or built on a delta base
// that is: git took it, so it is no damage, and no retry shows it; the page
// says so in the words of the other failures and the operator hears, as
// one warning, which object of which repository is past the bound (the
// base, which is what to look at, rather than the small object on it). A
// blob never comes here: its pages stream it.
Status tooLargeToShow(const RepoPageArgs& args) {
    const std::optional<git::GitRepo::Refusal> refused = args.repo.refusedWhole();
    const std::string_view past = refused && refused->past ? refused->past->text() : std::string_view("?");
    if (refused && !(refused->past == refused->read))
        log::warning("pages: the object ", past, " of '", args.entry.name, "' is past what is read whole (",
                     args.repo.wholeObjectLimit(), " bytes), and the object ", refused->read.text(),
                     " is a delta on it");
    else
        log::warning("pages: the object ", past, " of '", args.entry.name, "' is past what is read whole (",
                     args.repo.wholeObjectLimit(), " bytes)");
    args.response.told = true;
    return failWithMessage(args.body, 500, "object too large to show");
}

// A row's needs, in the one order the pages have always checked them in, so
// that a request several of them refuse gets the same refusal from every
// page: the method, the path below the page, the query, the final "/", a
// deeper segment, access, then what the page starts from. Each refusal is
// answered here and comes back as `answered()`.
Status applyNeeds(const RepoNeeds& needs, RepoPageArgs& args, Started& started) {
    if (needs.path & kGetOnly) TRY(ensureMethod(args.body));
    if ((needs.path & kNothingBelow) && args.path.next()) return fail(args.body, 404);
    if (needs.path & kNoQuery) TRY(ensureNoQuery(args.request, args.body));
    if (needs.path & kSlash) TRY(ensureTrailingSlashPath(args.mem, args.request.path()));
    if (needs.path & kNoDeeper) {
        std::optional<std::string_view> more = TRY(args.path.nextDecoded(args.mem));
        if (more && !more->empty()) return fail(args.body, 404);
    }
    switch (needs.access) {
        case AccessRule::None: break;
        case AccessRule::WebUi:
            if (args.row) TRY(assertAccess(can_access(args.row->access_git_webui, args.user, args.row), args.body));
            break;
        case AccessRule::ReadmeHidden:
            if (args.row && !can_access(args.row->access_readme, args.user, args.row)) return fail(args.body, 404);
            break;
    }
    if (needs.access != AccessRule::None) {
        // The fault repoDir found for the router: within one hold it gives
        // the same answer again, and tells the operator nothing more.
        if (args.repo.dir() < 0) {
            const Result<int> dir = repoDir(args.entry);
            return failFolderFault(args.response, args.body, dir ? Error::E_ENOENT : dir.error());
        }
        TRY(ensureObjectStores(args));
    }
    return startPage(needs.start, args, started);
}

}  // namespace

Status handler_repo(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                    RepoEntry& entry, git::GitRepo& repo, PathIterator& path, const User* user,
                    const std::optional<Repository>& row) {
    SpanScope span(MK_HERE);
    setRoute("/{repo}/");
    RepoPageArgs args{request, body, mem, response, entry, repo, path, user, row, repoPageRepo(entry)};
    // Read at the first row that compares it: a Git client's path is left
    // whole for Git over HTTP.
    bool segmentRead = false;
    std::string_view segment;
    for (const RepoRoute& r : kRepoRoutes) {
        if (r.match == RepoMatch::GitClient) {
            if (!isGitClient(request)) continue;
        } else {
            if (!segmentRead) {
                segment = TRY(path.nextDecoded(mem)).value_or("");
                segmentRead = true;
            }
            if (segment != r.segment) continue;
        }
        setRoute(r.route);
        args.costly = r.needs.cost.costly;
        Started started;
        Status shown = applyNeeds(r.needs, args, started);
        if (shown) shown = r.handler(args);
        // A read refused to the server deep in a page, or one that met a
        // part of the wrong kind or a link to nothing, says only its errno
        // (EACCES, EISDIR, ENODEV, an object missing): the folder is looked
        // through for the part at fault, which the operator is told by
        // name, as a folder at fault is. Only a page that has sent nothing
        // yet can still say so; a part the look does not reach, and an
        // error the look finds no part for, is caught as any other error is.
        if (!shown && body.count() == 0 && !response.streamed && mayBePartFault(shown.error()) &&
            args.repo.dir() >= 0) {
            if (std::optional<PartFault> part = partAtFault(args.repo.dir(), shown.error()))
                return failPartFault(response, body, entry, *part);
        }
        if (!shown && shown.error() == Error::ObjectTooLarge) return tooLargeToShow(args);
        // A page whose git run was stopped at its CPU bound and that has
        // nothing of its own to show instead (a blame) says why; the run
        // has logged which repository and commit. One whose head has gone
        // can only be cut.
        if (!shown && shown.error() == Error::ChildCpuBound && body.count() == 0 && !body.onWire())
            return failWithMessage(body, 503,
                                   strCat("git stopped at its bound of ", git::gitRunCpu().count(),
                                          " s of CPU time for one view before this page was ready"));
        return shown;
    }
    return respond404(body, mem, response, user);
}

Status admitRoute(const RepoPageArgs& args) {
    MK_ASSERT(!args.costly.empty());
    return admitCostly(args.costly);
}

Status handler_repo_issues(const RepoPageArgs& args) {
    SpanScope span(MK_HERE);
    return respond404(args.body, args.mem, args.response, args.user);
}

// ---- access ----

bool is_admin_or_repo_owner(const User* user, uint64_t owner) {
    SpanScope span(MK_HERE);
    return isAdminOrRepoOwner(user, static_cast<int64_t>(owner));
}

bool can_access(AccessLevel level, const User* user, const std::optional<Repository>& row) {
    SpanScope span(MK_HERE);
    if (!row) return true;
    switch (level) {
        case AccessLevel::Public:
        case AccessLevel::Unlisted: return true;
        case AccessLevel::Private: return is_admin_or_repo_owner(user, row->owner);
        case AccessLevel::Off: return false;
    }
    return false;
}

Status assertAccess(bool allowed, Writer& body) {
    if (allowed) return {};
    return failWithMessage(body, 403, "access denied");
}

Status failFolderFault(Response& response, Writer& body, Error error) {
    response.told = true;
    if (folderFault(error) == FolderFault::NotThere)
        return failWithMessage(body, 500, "this repository is missing: its folder is not there");
    return failWithMessage(body, 500, "this repository cannot be read: its folder is not readable by the server");
}

Status failPartFault(Response& response, Writer& body, const RepoEntry& entry, const PartFault& fault) {
    logPartFault(entry, fault);
    response.told = true;
    // What the page had named of its answer before the refusal is not this
    // answer's: no cache may keep the message for the page.
    for (std::string_view name : {"etag", "last-modified", "cache-control", "content-type", "content-disposition"})
        response.headers.removeHeader(name);
    if (partOfWrongKind(fault))
        return failWithMessage(body, 500, "this repository cannot be read: part of its folder is not what git keeps there");
    return failWithMessage(body, 500, "this repository cannot be read: part of its folder is not readable by the server");
}

// ---- the {ref} segment ----

Result<RefTarget> resolveRef(ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                             const Request& request, PathIterator& path, const git::ObjId& headId,
                             const git::Commit& head, git::GitRepo& repo, const User* user) {
    SpanScope span(MK_HERE);
    std::optional<std::string_view> seg = TRY(path.nextDecoded(mem));
    if (!seg || seg->empty()) {
        // Every redirect here lands on an answer: the page's path without a
        // ref goes straight to the HEAD form, and an empty ref followed by
        // more path names nothing (sent on to "./-/" it would come back here
        // one segment deeper, for ever).
        if (seg && path.position) return respond404(body, mem, response, user).error();
        std::string_view p = request.path();
        std::string_view location = "./-/";
        if (p.empty() || p.back() != '/') {
            auto* text = static_cast<char*>(tryAllocate(mem, p.size() + 3, 1));
            if (text == nullptr) return Error::OutOfMemory;
            std::memcpy(text, p.data(), p.size());
            std::memcpy(text + p.size(), "/-/", 3);
            location = std::string_view(text, p.size() + 3);
        }
        response.status = 303;
        TRY(response.headers.addHeader("location", location));
        return answered();
    }
    if (*seg == "-") return RefTarget{*seg, headId, &head};
    // lookupRef reads only the ids it validated and compares names with
    // the labels it listed: nothing from the URL reaches a file path.
    std::optional<git::ResolvedRef> found = TRY(git::lookupRef(repo, *seg));
    if (!found) return respond404(body, mem, response, user).error();
    return RefTarget{*seg, found->id, found->commit};
}

Result<std::string_view> queryField(const RepoPageArgs& args, std::string_view name) {
    std::string_view query = args.request.query();
    if (query.starts_with('?')) query.remove_prefix(1);
    FormFields fields = TRY(parseForm(args.mem, query));
    return getFormValue(fields, name).value_or("");
}

std::string_view etagUserPart(const User* user, std::array<char, 26>& buffer) {
    if (user == nullptr) return "0000";
    buffer = formatUlid(user->uuid);
    return {buffer.data(), buffer.size()};
}

}  // namespace mk
