// repo.h: the sub-router of one repository's pages, and what every
// repository page shares: the access rule and the {ref} segment.
//
// handler_repo reads its table (kRepoRoutes in pages/repo.cc) top to
// bottom: a "user-agent" beginning "git/" goes to Git over HTTP at any path;
// then the second path segment picks the page (none or empty: the home
// page), and a segment no row names gets the 404 page. Each row records its
// route pattern for the trace, then handler_repo applies the row's needs
// (method, path, query, access, and what the page starts from: the HEAD, the
// {ref} segment, the path, the file) in one fixed order, and only then calls
// the page. A row also declares what its page costs: the few that can cost
// seconds are named there, and their pages ask for a place through
// admitRoute alone.
//
// Every page gets handler_repo's arguments as one RepoPageArgs, built once
// by handler_repo, with the segment iterator positioned after what the
// needs consumed, and pointers to what they read. A new page is one row,
// and its handler begins with its own work; pages/README.md shows how a
// page is laid out.
#pragma once

#include <memory_resource>
#include <optional>
#include <string_view>

#include "repo/git_repo.h"
#include "repo/repo_map.h"
#include "repo/run_bound.h"
#include "server/path.h"
#include "server/request.h"
#include "server/response.h"
#include "storage/model.h"
#include "templates/context/repo_page.h"

namespace mk {

Status handler_repo(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                    RepoEntry& entry, git::GitRepo& repo, PathIterator& path, const User* user,
                    const std::optional<Repository>& row);

struct RefTarget;
struct RefAndPath;
struct FilePage;

// handler_repo's arguments, in its order, as every repository sub-page
// receives them, and the frame's view of the repository read from the
// entry. Everything is the request's: it lives while the page runs.
struct RepoPageArgs {
    Request& request;
    ResponseBody& body;
    std::pmr::memory_resource& mem;
    Response& response;
    RepoEntry& entry;
    git::GitRepo& repo;
    PathIterator& path;  // after the page's own segment
    const User* user;    // none for a visitor
    const std::optional<Repository>& row;  // none for a mirror
    RepoPageRepo pageRepo;
    // What the row's needs read before the page runs; null unless the row
    // asks for it. A later one sets the earlier ones too: a file page has
    // its ref and path, and a ref page its HEAD.
    const git::ObjId* head = nullptr;  // the HEAD commit's id
    const RefTarget* ref = nullptr;    // the {ref} segment
    const RefAndPath* at = nullptr;    // the {ref} segment and the path after it
    const FilePage* file = nullptr;    // the file that path names (pages/file_page.h)
    // The costly work the row declares, as the log names it; "" for a
    // cheap page (see admitRoute).
    std::string_view costly;
};

// A page whose row declares it costly calls this once it knows that no
// answer ready at no cost serves the request (a 304, a result kept from an
// earlier view, a form without a query), and before its first costly read:
// the request is admitted among the costly places (support/costly.h) under
// the row's name for its work, and holds its place until the answer is
// made. Refused: NoCostlyPlace, having spent nothing but the checks. A
// page whose row declares nothing has no reason to ask: a bug, which aborts.
Status admitRoute(const RepoPageArgs& args);

// The frame's view of the repository: its name, HEAD, owner and the levels
// the tab bar reads, from the map entry (the map is built from the rows, so
// the entry's levels are the row's).
RepoPageRepo repoPageRepo(const RepoEntry& entry);

// The frame of a page of this repository: the server's title, the
// repository, the user, whether it is a mirror, the web level shown beside
// its name, and `startid` (the {ref} segment, "" on pages not at a
// revision). It points into `args`.
RepoPageFrame repoPageFrame(const RepoPageArgs& args, std::string_view startid = {});

// The headers every HTML page of a repository starts its answer with:
// "content-type: text/html", then "x-page: PAGE", which the tests and the
// site walk read to know which page answered.
Status htmlPage(Response& response, std::string_view page);

// The bound of a git run that answers the page: its deadline, and the
// client it works for, so that the child is killed once nobody waits for
// its output.
git::RunBound gitRunBound(const RepoPageArgs& args);

// Raw files and folder listings: /{repo}/plain/{ref}/{path}.
Status handler_repo_plain(const RepoPageArgs& args);

// The issue pages do not exist: the 404 page, whatever the request.
Status handler_repo_issues(const RepoPageArgs& args);

// /{repo}/pull, a mirror's pull endpoint (pages/mirror_pull.cc): HTTP Basic
// with the mirror's current 32-hex-digit pull key as user name and an empty
// password, then fetchMirror (repo/mirrors.h) and a rebuild of the map.
Status handler_repo_pull(const RepoPageArgs& args);

// ---- access ----

// A signed-in user who is the administrator (id 1) or the owner.
bool is_admin_or_repo_owner(const User* user, uint64_t owner);
// The page rule: a mirror (no row) is open to all; public and unlisted to
// all; private to the administrator and the owner; off to nobody.
bool can_access(AccessLevel level, const User* user, const std::optional<Repository>& row);
// Nothing when allowed; otherwise 403 "access denied" and `answered()`.
Status assertAccess(bool allowed, Writer& body);

// The one answer of every page of a repository whose folder is at fault
// (repoDir's folderFault, `error`): 500 with a line that says which fault,
// and never where the folder is, and `answered()`. repoDir has told the
// operator which repository and folder, in the request's one line: the
// frame adds none. The router leaves a repository handle without a folder
// (dir() of -1) for the pages to answer after their access, as a missing
// object store is answered.
Status failFolderFault(Response& response, Writer& body, Error error);
// The same for a part of the folder at fault (partAtFault, `fault`), the
// folder itself readable: the operator's one line, naming the repository,
// the part and the errno (logPartFault), and 500 with "this repository
// cannot be read: part of its folder is not readable by the server", or,
// for a part of the wrong kind or a link to nothing, "... part of its
// folder is not what git keeps there", which name no path; `answered()`.
Status failPartFault(Response& response, Writer& body, const RepoEntry& entry, const PartFault& fault);

// ---- the {ref} segment ----

struct RefTarget {
    std::string_view text;      // the segment as the pages show it ("-" for HEAD)
    git::ObjId id;
    const git::Commit* commit;  // from the handle's cache
};

// Reads the {ref} segment from `path`: "-" is `head` (the HEAD commit the
// caller read); a 40-byte segment only ever a commit id, which must be 40
// lower-case hex digits naming a commit; otherwise the first branch, then
// the first tag of that name (an annotated tag must name a commit). No
// segment: redirect to add the "/", or to "./-/". Redirects and the 404 page
// are answered here and come back as `answered()`; a branch whose commit is
// missing is HeadNotCommit.
Result<RefTarget> resolveRef(ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                             const Request& request, PathIterator& path, const git::ObjId& headId,
                             const git::Commit& head, git::GitRepo& repo, const User* user);

// The first value of the query field `name` (form-decoded), "" when absent.
Result<std::string_view> queryField(const RepoPageArgs& args, std::string_view name);

// What the file pages (plain, tree, blame, history) start from: the {ref}
// segment and the rest of the path, decoded whole (for the page, the tag,
// the search) and segment by segment (for the walk, so that "%2F" inside a
// segment names no entry instead of a deeper path).
struct RefAndPath {
    RefTarget ref;
    std::string_view decodedPath;
    std::pmr::vector<std::string_view> segments;
    bool emptyInside;  // an empty segment before another: "a//b", "/a"
};

// The repository's full name (folders joined by "/") for the request being
// served by handler_repo.
std::string_view repoName(const RepoEntry& entry);

// The signed-in user's uuid as Ulid text, or "0000": the second part of
// every repository page's entity tag. `buffer` holds the text.
std::string_view etagUserPart(const User* user, std::array<char, 26>& buffer);

}  // namespace mk
