// links.h: the addresses of a repository's pages, written by one builder
// for the page sources and for the helpers written by hand alike. A page
// never puts an address together from pieces: it calls the helper that
// names the page it links to.
//
//   a[href=({##blob_link repo.name startid_str this.path})]       /NAME/tree/REV/PATH
//   a[href=({##commit_link repo.name that.0.id})]                  /NAME/commit/ID
//   form[action=({##filesearch_link repo.name startid_str})]       /NAME/filesearch/REV/
//
// How each part is written:
//   - the repository name as it is, escaped like any text value (with the
//     line feeds at its ends dropped): names are the map's own and may hold
//     "/" between their folders;
//   - paths percent-encoded per "/"-separated segment, the "/" kept, then
//     escaped (lib/url_path.h), so a name with "#", "?", "%" or a blank
//     reaches what it names;
//   - revisions (a ref as requested, or a commit id) percent-encoded as one
//     segment, a "/" in a branch name included: the {ref} of every page at
//     a revision is one segment. A tag's own page is the exception: its
//     route reads the rest of the path as the name, so tagsLink keeps the
//     "/" between the encoded segments;
//   - the fixed parts ("/tree/", "?from=", "#L") escaped like the literal
//     parts of a page source, which leaves them as they are.
//
// Arguments that name texts accept any text of a context (std::string_view,
// std::string, a fixed-length char array such as a commit id); line numbers
// are integers. Every function fails only with the writer's error.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/error.h"
#include "support/writer.h"
#include "templates/lib/runtime.h"

namespace mk::vimo {

// ---- the addresses ----------------------------------------------------------

// "/NAME/": the repository's home page.
Status repoLink(Writer& w, std::string_view repo);

// "/NAME/tree/": the tree page at HEAD, as the tab bars of pages that are
// not at a revision link it.
Status treeLink(Writer& w, std::string_view repo);
// "/NAME/tree/REV/" + FOLDER: a folder listing; `folder` is "" for the
// root, else the folder's path with its final "/".
Status treeLink(Writer& w, std::string_view repo, std::string_view rev, std::string_view folder = {});

// "/NAME/tree/REV/PATH": the file page (the tree route shows a file when
// the path names one); with a line, "#L" and its number after it.
Status blobLink(Writer& w, std::string_view repo, std::string_view rev, std::string_view path);
Status blobLink(Writer& w, std::string_view repo, std::string_view rev, std::string_view path, uint64_t line);

// "/NAME/plain/REV/PATH": the file's bytes as they are, or a folder's plain
// listing.
Status plainLink(Writer& w, std::string_view repo, std::string_view rev, std::string_view path);

// "/NAME/commit/ID": the commit page; with a path, "/" and the path after
// the id (the page limited to that path).
Status commitLink(Writer& w, std::string_view repo, std::string_view commitId);
Status commitLink(Writer& w, std::string_view repo, std::string_view commitId, std::string_view path);

// "/NAME/commit/ID?diff=STYLE": the commit page in the layout named
// "unified" or "split".
Status commitDiffLink(Writer& w, std::string_view repo, std::string_view commitId, std::string_view style);

// "/NAME/commit/ID" + FORM: one of the commit's machine-readable forms,
// ".diffraw", ".stat", ".summary", ".diff", ".patch", ".json", ".txt",
// ".tar" or ".tar.gz". Any other form is a fault of the page source and
// panics.
Status rawLink(Writer& w, std::string_view repo, std::string_view commitId, std::string_view form);

// "/NAME/log/": the log from HEAD; with an id, "?from=" and the id (the
// log from that commit).
Status logLink(Writer& w, std::string_view repo);
Status logLink(Writer& w, std::string_view repo, std::string_view fromId);

// "/NAME/heads/": the branch list.
Status headsLink(Writer& w, std::string_view repo);

// "/NAME/tags/": the tag list; with a tag, "/NAME/tags/TAG" (a tag name may
// hold "/", kept between its encoded segments).
Status tagsLink(Writer& w, std::string_view repo);
Status tagsLink(Writer& w, std::string_view repo, std::string_view tag);

// "/NAME/blame/REV/PATH", with a line "#L" and its number after it.
Status blameLink(Writer& w, std::string_view repo, std::string_view rev, std::string_view path);
Status blameLink(Writer& w, std::string_view repo, std::string_view rev, std::string_view path, uint64_t line);

// "/NAME/history/REV/PATH": the commits that changed the file.
Status historyLink(Writer& w, std::string_view repo, std::string_view rev, std::string_view path);

// "/NAME/filesearch/REV/": the file search, for the "Go to file" form's
// `action` and `hx-get` alike.
Status fileSearchLink(Writer& w, std::string_view repo, std::string_view rev);

// "/NAME/search/" and "/NAME/search/REV/": the code search.
Status searchLink(Writer& w, std::string_view repo);
Status searchLink(Writer& w, std::string_view repo, std::string_view rev);

// "/NAME/issues/" and "/NAME/settings" (no final "/").
Status issuesLink(Writer& w, std::string_view repo);
Status settingsLink(Writer& w, std::string_view repo);

// Relative to a folder page's own address (which ends in "/"): "./NAME"
// for a file or link in it, "./NAME/" for a folder. The whole name is one
// segment: a "/" in it is encoded.
Status childLink(Writer& w, std::string_view name);
Status childFolderLink(Writer& w, std::string_view name);

// A repository in a list, relative to the listing page: "./" + the name as
// it is (a folder's "/" kept: repository names are written unencoded) +
// "/". For the index, folder and user pages.
Status repoListLink(Writer& w, std::string_view name);

// "#L" and the number: a line of the page itself.
Status lineAnchor(Writer& w, uint64_t line);

// "./?from=ID", relative to the log page's own address (".../log/"): the
// rows that follow, for the log's next-page row.
Status nextRowsLink(Writer& w, std::string_view fromId);

// "../log/?from=ID" and "../commit/ID", relative to a page one level
// below the repository ("/NAME/heads/"): the log from a commit and the
// commit's page.
Status siblingLogLink(Writer& w, std::string_view fromId);
Status siblingCommitLink(Writer& w, std::string_view commitId);

// The column browser, relative to its page's address ("/NAME/miller/REV/").
// A column's own query keeps its values percent-encoded as the request
// carried them (`rawPrefix`), so they are decoded exactly once, where the
// column shows them.
//   millerRootLink:   "./TREE?name=" + enc(repo) + "&prefix="
//   millerFolderLink: "./TREE?name=" + enc(name) + "&prefix=" + rawPrefix
//                     + "%2f" + enc(name)
//   millerFileLink:   "/NAME/tree/REV" + decoded rawPrefix + "/" + name, as
//                     blobLink encodes a path
// enc is `urlencode_component`; the raw prefix is only HTML-escaped.
Status millerRootLink(Writer& w, std::string_view treeId, std::string_view repo);
Status millerFolderLink(Writer& w, std::string_view treeId, std::string_view name, std::string_view rawPrefix);
Status millerFileLink(Writer& w, std::string_view repo, std::string_view rev, std::string_view rawPrefix,
                      std::string_view name);

// The avatar image of an e-mail address: the avatar service's "/avatar/",
// the MD5 of the address exactly as stored, "?d=identicon&s=14".
Status avatarLink(Writer& w, std::string_view email);

// ---- the template helpers ---------------------------------------------------
//
// The same functions for page sources, which hand over context values of
// any text kind: `{##tree_link repo.name startid_str}`.

namespace detail {

template <class T>
auto linkArg(const T& v) {
    if constexpr (Integer<T>) {
        return static_cast<uint64_t>(v);
    } else {
        static_assert(AnyText<T>, "a link helper takes texts and line numbers");
        return textOf(v);
    }
}

}  // namespace detail

#define MK_VIMO_LINK_HELPER(helper, function)                \
    template <class... A>                                    \
    Status helper(Writer& w, const A&... a) {                \
        return function(w, detail::linkArg(a)...);           \
    }
MK_VIMO_LINK_HELPER(repo_link, repoLink)
MK_VIMO_LINK_HELPER(tree_link, treeLink)
MK_VIMO_LINK_HELPER(blob_link, blobLink)
MK_VIMO_LINK_HELPER(plain_link, plainLink)
MK_VIMO_LINK_HELPER(commit_link, commitLink)
MK_VIMO_LINK_HELPER(commit_diff_link, commitDiffLink)
MK_VIMO_LINK_HELPER(raw_link, rawLink)
MK_VIMO_LINK_HELPER(log_link, logLink)
MK_VIMO_LINK_HELPER(heads_link, headsLink)
MK_VIMO_LINK_HELPER(tags_link, tagsLink)
MK_VIMO_LINK_HELPER(blame_link, blameLink)
MK_VIMO_LINK_HELPER(history_link, historyLink)
MK_VIMO_LINK_HELPER(filesearch_link, fileSearchLink)
MK_VIMO_LINK_HELPER(search_link, searchLink)
MK_VIMO_LINK_HELPER(issues_link, issuesLink)
MK_VIMO_LINK_HELPER(settings_link, settingsLink)
MK_VIMO_LINK_HELPER(child_link, childLink)
MK_VIMO_LINK_HELPER(child_folder_link, childFolderLink)
MK_VIMO_LINK_HELPER(repo_list_link, repoListLink)
MK_VIMO_LINK_HELPER(line_anchor, lineAnchor)
MK_VIMO_LINK_HELPER(next_rows_link, nextRowsLink)
MK_VIMO_LINK_HELPER(sibling_log_link, siblingLogLink)
MK_VIMO_LINK_HELPER(sibling_commit_link, siblingCommitLink)
MK_VIMO_LINK_HELPER(avatar_link, avatarLink)
MK_VIMO_LINK_HELPER(miller_root_link, millerRootLink)
MK_VIMO_LINK_HELPER(miller_folder_link, millerFolderLink)
MK_VIMO_LINK_HELPER(miller_file_link, millerFileLink)
#undef MK_VIMO_LINK_HELPER

}  // namespace mk::vimo
