// repo_pages.h: the repository pages that live in files of their own and
// that handler_repo calls. Each takes handler_repo's arguments as one
// RepoPageArgs, the segment iterator positioned after the page's segment
// ("tree").
#pragma once

#include <string_view>

#include "pages/repo.h"
#include "pages/search_data.h"

namespace mk {

// /{repo}/tree/{ref}/{path}: folder listings (pages/tree.cc) and file views
// (pages/blob.cc); the file view is reached only through this route.
Status handler_repo_tree(const RepoPageArgs& args);

// The file view of the tree route, once the path at `ref` reached the blob
// `blobId` (pages/blob.cc): the numbered lines of the file.
Status blobView(const RepoPageArgs& args, const RefTarget& ref, const git::ObjId& blobId,
                std::string_view decodedPath, const RepoPageFrame& frame);

// /{repo}/miller/{ref}/: the column browser, and with "hx-request: true"
// one column, /{repo}/miller/{ref}/{tree id}?name=...&prefix=...
// (pages/miller.cc).
Status handler_repo_miller(const RepoPageArgs& args);

// /{repo}/log/: the first-parent history, 50 commits to a page
// (pages/log.cc).
Status handler_repo_log(const RepoPageArgs& args);

// /{repo}/commit/{hash}: the commit page and its plain forms
// (pages/commit.cc).
Status handler_repo_commit(const RepoPageArgs& args);

// /{repo}/: the README of the HEAD commit, or, without a HEAD, the empty
// notice and the push commands (pages/home.cc).
Status handler_repo_home(const RepoPageArgs& args);

// /{repo}/heads/: every branch, sorted by age in the browser
// (pages/heads.cc).
Status handler_repo_heads(const RepoPageArgs& args);

// /{repo}/tags/ and /{repo}/tags/{tag}: the tags newest first, and one
// annotated tag (pages/tags.cc).
Status handler_repo_tags(const RepoPageArgs& args);

// /{repo}/filesearch/{ref}/?q=TEXT: paths holding a text (pages/filesearch.cc).
Status handler_repo_filesearch(const RepoPageArgs& args);

// /{repo}/search/{ref}/?q=PATTERN: lines a pattern matches (pages/search.cc),
// within `limits` (the time budget starts at the search by default).
Status handler_repo_search(const RepoPageArgs& args, CodeSearchLimits limits = {});

// /{repo}/history/{ref}/{path}: the commits that changed one file, as a
// page or as a plain id list (pages/history.cc).
Status handler_repo_history(const RepoPageArgs& args);

// /{repo}/blame/{ref}/{path}: a file line by line with the commit that last
// changed each line (pages/blame.cc).
Status handler_repo_blame(const RepoPageArgs& args);

// /{repo}/settings: the owner's form for the name, the description and the
// access levels of an owned repository (pages/settings.cc).
Status handler_repo_settings(const RepoPageArgs& args);

}  // namespace mk
