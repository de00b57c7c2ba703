// repo_page.h: the values every repository page's frame reads (title,
// header, tab bar): the base of every repository page's context, filled
// once per request (pages/repo_frame.h), and the records it points to; and
// the base the pages of one file add to it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "storage/records.h"

namespace mk {

// What the frame reads of the repository: its full name as used in its
// addresses, the HEAD commit (absent in a repository without one), the
// owner's users row id (0 for a mirror) and the levels the tab bar tests.
// The handler fills it from the map entry and the repositories row.
struct RepoPageRepo {
    struct Owner {
        int64_t id = 0;
    };
    std::string_view name;
    std::optional<std::array<char, 40>> headid;
    Owner owner;
    AccessLevel access_readme = AccessLevel::Off;
    AccessLevel access_git_webui = AccessLevel::Off;
    AccessLevel access_issues = AccessLevel::Off;
};

// The frame of a repository page as its handler gathers it: the same for
// every page of the repository in one request.
struct RepoPageFrame {
    std::string_view server_title;
    const RepoPageRepo* repo = nullptr;
    const User* user = nullptr;                 // none for a visitor
    bool is_mirror = false;
    AccessLevel visibility = AccessLevel::Off;  // the repository's access_git_webui
    // The {ref} segment as requested ("-" is HEAD) on the pages at a
    // revision; "" on the others.
    std::string_view startid_str;
};

// The base of every repository page's context: the frame and what the
// titles show of the revision. A page's context derives from it and adds
// its own values; the frame is never copied field by field.
struct RepoPageContext : RepoPageFrame {
    std::string_view startid_title;  // "HEAD" for "-", else startid_str
};

// One step of a breadcrumb trail: "./" and `depth` times "../" lead from
// the page to the folder it names.
struct RepoPageCrumb {
    std::string_view title;
    uint64_t depth = 0;
};

struct RepoPageCommitId {
    std::array<char, 40> id{};
};

// The base of the context of every page of one file at a revision (the
// blob, blame and history pages): what their breadcrumbs and the links
// between the file's views read (the piece frames/file_header.vimo).
struct FilePageContext : RepoPageContext {
    RepoPageCommitId startid_commit;           // the commit the ref resolved to
    std::string_view obj_path;                 // the file's path, no leading "/"
    std::span<const RepoPageCrumb> crumbs;     // the folders holding the file, root first
    std::optional<RepoPageCrumb> crumbs_last;  // the file itself
};

}  // namespace mk
