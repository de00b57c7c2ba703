// tabs.h: the repository tab bar and the navigation of the pages that show
// one file, as template helpers that every repository page calls:
//
//   {#writer navPrimary}{##repo_tabs_at repo user is_mirror startid_str "search"}/writer/
//   {#writer navPrimary}{##repo_tabs repo user is_mirror "log"}/writer/
//   {##goto_file_form repo.name startid_str}
//   {##breadcrumbs crumbs crumbs_last}          (history, blame and file pages)
//   {##breadcrumbs_folder crumbs}               (folder page: no last crumb)
//   ul[class="usa-nav__primary ..."]({##file_nav_items repo.name startid_str startid_commit.id obj_path "blame"})
//   {#if#can_show repo.access_issues user repo} ... /if/
//
// The tab bar offers: about (access_readme), heads, tags, log, tree, search
// (access_git_webui, and only once the repository has a commit), issues
// (access_issues) and settings (the signed-in owner); a mirror has neither
// issues nor settings. A level shows its tab as `can_show` says: off to
// nobody, private and unlisted to the owner and the administrator, public to
// everyone. The `current` word names the page's own tab ("" for none); it is
// marked only when the tab is shown.
//
// `repo` is any record with `name`, `headid` (an optional), `owner.id` and
// the AccessLevel fields `access_readme`, `access_git_webui` and
// `access_issues`; `user` a `const User*` or a `std::optional<User>`.
//
// Addresses come from the link builder (lib/links.h): repository names are
// written as they are (escaped); revisions and paths are percent-encoded per
// segment first.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "accounts/access.h"
#include "storage/records.h"
#include "support/error.h"
#include "support/writer.h"
#include "templates/lib/runtime.h"

namespace mk {

// `{visibility}` and the other levels a page writes: "off", "private",
// "unlisted" or "public".
inline std::string_view templateText(AccessLevel level) { return accessLevelName(level); }

}  // namespace mk

namespace mk::vimo {

namespace detail {

inline const User* userOf(const User* u) { return u; }
inline const User* userOf(const std::optional<User>& u) { return u ? &*u : nullptr; }

}  // namespace detail

template <class U, class R>
bool can_show(AccessLevel level, const U& user, const R& repo) {
    return canShowLevel(level, detail::userOf(user), static_cast<int64_t>(deref(repo, "can_show: repo").owner.id));
}

// What the tab bar decides from; filled by repo_tabs from the page context.
struct TabBar {
    std::string_view repoName;
    bool about = false;     // can_show(access_readme)
    bool browse = false;    // can_show(access_git_webui) and a HEAD
    bool issues = false;    // not a mirror and can_show(access_issues)
    bool settings = false;  // not a mirror and the signed-in owner
    std::optional<std::string_view> rev;  // carried by the tree and search tabs
    std::string_view current;             // "" or one of the tab words
};

template <class R, class U>
TabBar tabBarFor(const R& repoRef, const U& user, bool isMirror) {
    const auto& repo = deref(repoRef, "tab bar: repo");
    const User* u = detail::userOf(user);
    const auto owner = static_cast<int64_t>(repo.owner.id);
    TabBar t;
    t.repoName = std::string_view(repo.name);
    t.about = canShowLevel(repo.access_readme, u, owner);
    t.browse = canShowLevel(repo.access_git_webui, u, owner) && repo.headid.has_value();
    if (!isMirror) {
        t.issues = canShowLevel(repo.access_issues, u, owner);
        t.settings = u != nullptr && std::cmp_equal(owner, u->id);
    }
    return t;
}

// One `ul` of tabs. Panics on a `current` word that names no tab: a fault of
// the page source.
Status writeTabBar(Writer& w, const TabBar& t);

template <class R, class U>
Status repo_tabs(Writer& w, const R& repo, const U& user, bool isMirror, std::string_view current) {
    TabBar t = tabBarFor(repo, user, isMirror);
    t.current = current;
    return writeTabBar(w, t);
}

template <class R, class U>
Status repo_tabs_at(Writer& w, const R& repo, const U& user, bool isMirror, std::string_view rev,
                    std::string_view current) {
    TabBar t = tabBarFor(repo, user, isMirror);
    t.rev = rev;
    t.current = current;
    return writeTabBar(w, t);
}

// The five `li` of the file action bar: pretty, plain, permalink (at the
// commit id), blame, history; `current` ("" for none) is marked.
Status writeFileNavItems(Writer& w, std::string_view repoName, std::string_view rev, std::string_view commitId,
                         std::string_view path, std::string_view current);

template <class Id>
Status file_nav_items(Writer& w, std::string_view repoName, std::string_view rev, const Id& commitId,
                      std::string_view path, std::string_view current) {
    return writeFileNavItems(w, repoName, rev, detail::textOf(commitId), path, current);
}

// The "Go to file" search form with its live suggestion list.
Status goto_file_form(Writer& w, std::string_view repoName, std::string_view rev);

// One crumb: the `li` of a folder `depth` levels above the page's folder,
// linked "./" + "../" x depth, or (linked false) its name alone.
Status writeCrumb(Writer& w, std::string_view title, uint64_t depth, bool linked);
Status writeBreadcrumbsOpen(Writer& w);
Status writeBreadcrumbsClose(Writer& w);

// The trail of a file: every crumb linked, then the file's name unlinked.
template <class Crumbs, class Crumb>
Status breadcrumbs(Writer& w, const Crumbs& crumbs, const Crumb& last) {
    TRY(writeBreadcrumbsOpen(w));
    for (const auto& c : crumbs) TRY(writeCrumb(w, std::string_view(c.title), c.depth, true));
    TRY(writeCrumb(w, std::string_view(deref(last, "breadcrumbs: last crumb").title), 0, false));
    return writeBreadcrumbsClose(w);
}

// The trail of a folder: the folder itself (depth 0) unlinked.
template <class Crumbs>
Status breadcrumbs_folder(Writer& w, const Crumbs& crumbs) {
    TRY(writeBreadcrumbsOpen(w));
    for (const auto& c : crumbs) TRY(writeCrumb(w, std::string_view(c.title), c.depth, c.depth != 0));
    return writeBreadcrumbsClose(w);
}

}  // namespace mk::vimo
