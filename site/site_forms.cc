// The site's two form pages: "/-/new" (a new repository) and
// "/-/settings" (personal access tokens).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "accounts/git_access.h"
#include "accounts/new_repo.h"
#include "site/session.h"
#include "site/site.h"
#include "site/site_data.h"
#include "accounts/timezone.h"
#include "accounts/tokens.h"
#include "repo/repo_map.h"
#include "repo/run_bound.h"
#include "server/forms.h"
#include "server/guards.h"
#include "site/session.h"
#include "site/site.h"
#include "support/fd.h"
#include "support/parse.h"
#include "support/process.h"
#include "support/run.h"
#include "tracing/trace.h"
#include "vimo/new_repo3.h"
#include "vimo/user_settings3.h"

namespace mk {

namespace {

Status ensureGetHeadOrPost(Request& request, Writer& body, bool head) {
    if (request.method == Method::GET || request.method == Method::POST) return {};
    if (head && request.method == Method::HEAD) return {};
    return fail(body, 405);
}

// Runs `argv` in the directory `dirFd` (both streams piped, 1 MiB each).
// Success writes nothing. A non-zero exit answers the request: status 500,
// "500 Internal Server Error\n{ a, b } failed, stderr: <stderr>\n", and
// `answered()`. A spawn error, or a run past its deadline (ETIMEDOUT), is
// passed up.
Status wwwExec(Writer& body, Response& response, int dirFd, const std::vector<std::string>& argv) {
    SpanScope span(MK_HERE);
    ChildSpec spec;
    spec.argv = argv;
    spec.cwdFd = dirFd;
    spec.cap = 1048576;
    // A store that blocks git (a hung disk) costs the worker this long, not
    // for ever; the caller undoes the half-made repository.
    spec.deadline = git::kGitRunDeadline;
    ChildResult r = TRY(runChild(spec));
    if (r.term.success()) return {};
    response.status = 500;
    (void)writeStatusLine(body, 500);
    (void)body.write("{ ");
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) (void)body.write(", ");
        (void)body.write(argv[i]);
    }
    (void)body.write(" } failed, stderr: ");
    (void)body.write(r.err);
    (void)body.write("\n");
    return answered();
}

// Removes `name` inside `dirFd` with everything in it; errors are ignored,
// this only tidies after a failed creation.
void removeTreeAt(int dirFd, const char* name) {
    int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (DIR* d = ::fdopendir(fd)) {
            while (dirent* e = ::readdir(d)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
                if (::unlinkat(::dirfd(d), e->d_name, 0) != 0) removeTreeAt(::dirfd(d), e->d_name);
            }
            ::closedir(d);
        } else {
            ::close(fd);
        }
    }
    (void)::unlinkat(dirFd, name, AT_REMOVEDIR);
}

Status createRepositoryFromForm(Request& request, ResponseBody& body, std::pmr::memory_resource& mem,
                                Response& response, const User& user) {
    TRY(ensureSameOrigin(request, body));
    std::string_view text = TRY(readBody(body, mem));
    FormFields form = TRY(parseForm(mem, text));
    applyTzOffset(getFormValue(form, kTzOffsetField));
    std::string_view name = TRY(getFormStr(body, form, "name"));
    std::string_view description = getFormValue(form, "description").value_or("");
    AccessLevel access = TRY(getFormEnum<AccessLevel>(body, form, "access", kAccessLevelNames));
    TRY(assertRepoNameValid(body, repoNameAllowed(name)));
    const bool free = TRY(repoNameFree(name));
    TRY(assertRepoNameFree(body, free));
    std::optional<Repository> existing = TRY(byKeyRepositories(name, &mem));
    TRY(assertRepoNameFree(body, !existing));

    Repository fields(&mem);
    fields.owner = user.id;
    fields.name.assign(name);
    fields.description.assign(description);
    fields.access_git_webui = access;
    fields.access_git_proto = access;
    fields.access_git_proto_push = AccessLevel::Private;
    fields.access_issues = AccessLevel::Off;
    fields.access_issues_submit = AccessLevel::Off;
    fields.access_issues_comment = AccessLevel::Off;
    fields.access_readme =
        access == AccessLevel::Off || access == AccessLevel::Private ? AccessLevel::Private : AccessLevel::Public;
    std::optional<Repository> row = TRY(createRepositoryIfFree(fields, repoNameFree, &mem));
    TRY(assertRepoNameFree(body, row.has_value()));

    // From here a failure takes the row (and the directory) away again, so
    // the name is not lost to a repository that never came to be.
    const auto uuid = formatUlid(row->uuid);
    const std::string dirName(uuid.data(), uuid.size());
    int owned = ::open(process().ownedDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool made = false;
    auto undo = [&] {
        if (made) removeTreeAt(owned, dirName.c_str());
        (void)deleteRepositoriesById(row->id);
    };
    if (owned < 0) {
        Error e = errorFromErrno(errno);
        undo();
        return e;
    }
    FileDesc ownedFd(owned);
    if (::mkdirat(owned, dirName.c_str(), 0755) != 0 && errno != EEXIST) {
        Error e = errorFromErrno(errno);
        undo();
        return e;
    }
    made = true;
    int dir = ::openat(owned, dirName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        Error e = errorFromErrno(errno);
        undo();
        return e;
    }
    FileDesc dirFd(dir);
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"git", "init", "--bare"},
          std::vector<std::string>{"git", "config", "http.receivepack", "true"}}) {
        Status st = wwwExec(body, response, dir, argv);
        if (!st.ok()) {
            undo();
            return st;
        }
    }
    dirFd.reset();
    ownedFd.reset();
    // The row was counted when it was stored, before its directory was
    // made: a server that rebuilt in between left the repository out, and
    // is told again now that it can be served. Its HEAD, on no commit yet,
    // is stored with the note, so that a first push whose own note is
    // refused is owed to the others by whichever server reads it next.
    TRY(refreshEverywhereRow(row->id, ""));
    std::pmr::string location("/", &mem);
    location.append(name);
    location.push_back('/');
    return redirectTo(response, location);
}

}  // namespace

Status handler_meta_new(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                        PathIterator&) {
    SpanScope span(MK_HERE);
    User user = TRY(getUser(request, response, mem, "./login"));
    TRY(ensureCondition(body, user.id == 1, 403, "create new repository: access denied"));
    TRY(ensureGetHeadOrPost(request, body, true));
    if (request.method == Method::POST) return createRepositoryFromForm(request, body, mem, response, user);
    TRY(response.headers.addHeader("content-type", "text/html"));
    TRY(response.headers.addHeader("x-page", "new_repo"));
    NewRepo3Context ctx{process().serverTitle, &user};
    return vimo::compile(mem, body, ctx);
}

namespace {

// The one-time cookie that carries a new token to the page that shows it:
// never readable by script, sent only to this page and only over HTTPS (or
// to localhost), gone after ten minutes if the page is never opened.
constexpr std::string_view kSecretCookieAttributes = "; HttpOnly; Secure; SameSite=Strict; Path=/-/settings; Max-Age=600";
constexpr std::string_view kSecretCookieCleared =
    "secret=; HttpOnly; Secure; SameSite=Strict; Path=/-/settings; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
constexpr std::string_view kSecretPlaceholder = "xxxxxxxxxxxxxxxxxxxxxxxx";
constexpr std::string_view kTooManyTokens = "too many personal access tokens: revoke one before adding another";

Status settingsPage(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                    const User& user) {
    SettingsPageData data = TRY(gatherSettingsPage(mem, user));
    CookieMap cookies = TRY(parseCookies(mem, request.headers.getHeader("cookie")));
    std::string_view secret = kSecretPlaceholder;
    if (std::optional<std::string_view> c = findCookie(cookies, "secret")) {
        TRY(response.headers.addHeader("set-cookie", kSecretCookieCleared));
        // An empty cookie shows nothing; only a token's digits are shown.
        if (!c->empty()) secret = *c;
    }
    const std::string_view secretType = secret.front() == 'x' ? "password" : "text";
    TRY(response.headers.addHeader("content-type", "text/html"));
    TRY(response.headers.addHeader("x-page", "user_settings"));
    // The page may hold a token in clear: no cache keeps it.
    TRY(response.headers.addHeader("cache-control", "no-store"));
    UserSettings3Context ctx{process().serverTitle, &user, data.rows, secret, secretType};
    return vimo::compile(mem, body, ctx);
}

constexpr std::string_view kSettingsActions[] = {"token_new", "token_revoke"};

Status settingsPost(Request& request, ResponseBody& body, std::pmr::memory_resource& mem, Response& response,
                    const User& user) {
    TRY(ensureSameOrigin(request, body));
    std::string_view text = TRY(readBody(body, mem));
    FormFields form = TRY(parseForm(mem, text));
    applyTzOffset(getFormValue(form, kTzOffsetField));
    size_t action = TRY(getFormEnumIndex(body, form, "t", kSettingsActions));
    if (action == 0) {
        std::string_view label = TRY(getFormStr(body, form, "label"));
        // Counted before the hash too, so a user at the cap costs no
        // Argon2id; the count that decides is taken again with the row.
        TRY(ensureCondition(body, TRY(countPersonalTokens(user.id)) < kMaxTokensPerUser, 400, kTooManyTokens));
        const auto token = TRY(newTokenText());
        const std::string_view tokenText(token.data(), token.size());
        const auto tag = TRY(tokenLookupTag(tokenText));
        // Hashed before the write mutex is taken: the mutex guards every
        // write transaction of the process, and Argon2 takes a while.
        std::string secret = TRY(hashToken(tokenText));
        std::optional<PersonalToken> made = TRY(createPersonalTokenUnderCap(
            user.id, label, secret, std::string_view(tag.data(), tag.size()), kMaxTokensPerUser, &mem));
        TRY(ensureCondition(body, made.has_value(), 400, kTooManyTokens));
        std::pmr::string cookie("secret=", &mem);
        cookie.append(tokenText);
        cookie.append(kSecretCookieAttributes);
        TRY(response.headers.addHeader("set-cookie", cookie));
        return redirectTo(response, "./settings");
    }
    std::string_view idText = TRY(getFormStr(body, form, "id"));
    // A token id is only ever written by the page as digits: anything else
    // came from the client, not from a fault here.
    Result<uint64_t> parsedId = parseDigitsU64(idText);
    if (!parsedId) return failInvalidFormField(body, "id", idText);
    const uint64_t id = *parsedId;
    std::optional<PersonalToken> token = TRY(byKeyPersonalTokens(id, &mem));
    TRY(ensureCondition(body, token.has_value(), 404, "personal access token by that ID not found"));
    TRY(ensureCondition(body, token->agent == user.id, 403, "you may only delete your own"));
    TRY(deletePersonalTokensById(id));
    // A clone that signed in with it a moment ago must not keep going.
    forgetRememberedToken(id);
    return redirectTo(response, "./settings");
}

}  // namespace

Status handler_meta_settings(Request& request, ResponseBody& body, std::pmr::memory_resource& mem,
                             Response& response, PathIterator&) {
    SpanScope span(MK_HERE);
    User user = TRY(getUser(request, response, mem, "/-/login"));
    TRY(ensureGetHeadOrPost(request, body, false));
    if (request.method == Method::POST) return settingsPost(request, body, mem, response, user);
    return settingsPage(request, body, mem, response, user);
}

}  // namespace mk
