// links.cc: the addresses of a repository's pages.
#include "templates/lib/links.h"

#include "support/digest.h"
#include "support/encode.h"
#include "templates/lib/escape.h"
#include "templates/lib/url_path.h"

namespace mk::vimo {

namespace {

// "/" + name + `page`, where `page` is the fixed part that follows the
// name ("/", "/tree/", "/settings").
Status writeRepoPage(Writer& w, std::string_view repo, std::string_view page) {
    // For the name team/app and the page /tree/ this gives /team/app/tree/. The fixed part must
    // bring its own leading slash, since none is added between the two.
    TRY(writeEscaped(w, "/"));
    TRY(writeTextValue(w, repo));
    return writeEscaped(w, page);
}

// writeRepoPage, then the revision, "/" and the path: the shape of every
// page at a revision. The routes read the revision as one segment, so a
// branch named "feat/x" is written "feat%2Fx"; its encoded form holds
// nothing the escaper would change.
Status writeAtRev(Writer& w, std::string_view repo, std::string_view page, std::string_view rev,
                  std::string_view path) {
    TRY(writeRepoPage(w, repo, page));
    TRY(urlencode_component(w, rev));
    // Written even when the path is empty, so such an address ends in a slash after the revision.
    // With app, /tree/, feat/x and src/a#b the result is /app/tree/feat%2Fx/src/a%23b.
    TRY(writeEscaped(w, "/"));
    return urlencodePath(w, path);
}

}  // namespace

Status repoLink(Writer& w, std::string_view repo) { return writeRepoPage(w, repo, "/"); }

Status treeLink(Writer& w, std::string_view repo) { return writeRepoPage(w, repo, "/tree/"); }

Status treeLink(Writer& w, std::string_view repo, std::string_view rev, std::string_view folder) {
    // The folder's final slash has to come from the caller: src/ gives an address ending in /src/,
    // and nothing here adds one.
    return writeAtRev(w, repo, "/tree/", rev, folder);
}

Status blobLink(Writer& w, std::string_view repo, std::string_view rev, std::string_view path) {
    return writeAtRev(w, repo, "/tree/", rev, path);
}

Status blobLink(Writer& w, std::string_view repo, std::string_view rev, std::string_view path, uint64_t line) {
    TRY(blobLink(w, repo, rev, path));
    // The fragment must be the last part of an address, so it follows the complete file link.
    return lineAnchor(w, line);
}

Status plainLink(Writer& w, std::string_view repo, std::string_view rev, std::string_view path) {
    return writeAtRev(w, repo, "/plain/", rev, path);
}

Status commitLink(Writer& w, std::string_view repo, std::string_view commitId) {
    TRY(writeRepoPage(w, repo, "/commit/"));
    // Nothing may follow the id here: commitDiffLink and rawLink append their query or suffix
    // directly to this output.
    return urlencodePath(w, commitId);
}

Status commitLink(Writer& w, std::string_view repo, std::string_view commitId, std::string_view path) {
    // An empty path still leaves the slash after the id, so this form then differs from the
    // two-argument one by that slash.
    return writeAtRev(w, repo, "/commit/", commitId, path);
}

Status commitDiffLink(Writer& w, std::string_view repo, std::string_view commitId, std::string_view style) {
    TRY(commitLink(w, repo, commitId));
    TRY(writeEscaped(w, "?diff="));
    return urlencodePath(w, style);
}

Status rawLink(Writer& w, std::string_view repo, std::string_view commitId, std::string_view form) {
    bool known = false;
    // The whole form is compared, so .tar does not cover .tar.gz and each needs its own entry. The
    // check runs before the first write, so an unknown form leaves no partial address behind.
    for (std::string_view f : {".diffraw", ".stat", ".summary", ".diff", ".patch", ".json", ".txt", ".tar", ".tar.gz"})
        known = known || form == f;
    if (!known) panic("raw link: no form of a commit named by the page source");
    TRY(commitLink(w, repo, commitId));
    return writeEscaped(w, form);
}

Status logLink(Writer& w, std::string_view repo) { return writeRepoPage(w, repo, "/log/"); }

Status logLink(Writer& w, std::string_view repo, std::string_view fromId) {
    // The fixed part carries the start of the query as well, so only the id is left to encode.
    TRY(writeRepoPage(w, repo, "/log/?from="));
    return urlencodePath(w, fromId);
}

Status headsLink(Writer& w, std::string_view repo) { return writeRepoPage(w, repo, "/heads/"); }

Status tagsLink(Writer& w, std::string_view repo) { return writeRepoPage(w, repo, "/tags/"); }

Status tagsLink(Writer& w, std::string_view repo, std::string_view tag) {
    TRY(writeRepoPage(w, repo, "/tags/"));
    // Encoding by segment turns the tag v1/rc into /app/tags/v1/rc, where the revision encoding of
    // writeAtRev would give v1%2Frc.
    return urlencodePath(w, tag);
}

Status blameLink(Writer& w, std::string_view repo, std::string_view rev, std::string_view path) {
    return writeAtRev(w, repo, "/blame/", rev, path);
}

Status blameLink(Writer& w, std::string_view repo, std::string_view rev, std::string_view path, uint64_t line) {
    TRY(blameLink(w, repo, rev, path));
    return lineAnchor(w, line);
}

Status historyLink(Writer& w, std::string_view repo, std::string_view rev, std::string_view path) {
    return writeAtRev(w, repo, "/history/", rev, path);
}

Status fileSearchLink(Writer& w, std::string_view repo, std::string_view rev) {
    // The empty path makes the address end right after the revision's slash, as in
    // /app/filesearch/main/.
    return writeAtRev(w, repo, "/filesearch/", rev, {});
}

Status searchLink(Writer& w, std::string_view repo) { return writeRepoPage(w, repo, "/search/"); }

Status searchLink(Writer& w, std::string_view repo, std::string_view rev) {
    return writeAtRev(w, repo, "/search/", rev, {});
}

Status issuesLink(Writer& w, std::string_view repo) { return writeRepoPage(w, repo, "/issues/"); }

Status settingsLink(Writer& w, std::string_view repo) { return writeRepoPage(w, repo, "/settings"); }

Status childLink(Writer& w, std::string_view name) {
    TRY(writeEscaped(w, "./"));
    return urlencode_component(w, name);
}

Status childFolderLink(Writer& w, std::string_view name) {
    TRY(childLink(w, name));
    // With the final slash, relative links on the opened page resolve inside that folder rather
    // than beside it.
    return writeEscaped(w, "/");
}

Status repoListLink(Writer& w, std::string_view name) {
    // The name is not percent-encoded, so without this prefix a colon before its first slash would
    // make a browser read the start as a scheme.
    TRY(writeEscaped(w, "./"));
    TRY(writeTextValue(w, name));
    return writeEscaped(w, "/");
}

Status lineAnchor(Writer& w, uint64_t line) {
    TRY(writeEscaped(w, "#L"));
    return writeIntUnsigned(w, line);
}

Status nextRowsLink(Writer& w, std::string_view fromId) {
    // Resolved against /app/log/?from=OLD this gives /app/log/?from=ID, since a new query replaces
    // the old one.
    TRY(writeEscaped(w, "./?from="));
    return urlencodePath(w, fromId);
}

Status siblingLogLink(Writer& w, std::string_view fromId) {
    // From /app/heads/ the two dots lead back to /app/. On a page at another depth the same link
    // would resolve elsewhere.
    TRY(writeEscaped(w, "../log/?from="));
    return urlencodePath(w, fromId);
}

Status siblingCommitLink(Writer& w, std::string_view commitId) {
    TRY(writeEscaped(w, "../commit/"));
    return urlencodePath(w, commitId);
}

Status avatarLink(Writer& w, std::string_view email) {
    TRY(writeEscaped(w, "https://www.gravatar.com/avatar/"));
    TRY(md5(w, email));
    // The escaper writes the ampersand as a named reference, which the browser turns back into one
    // when it reads the attribute.
    return writeEscaped(w, "?d=identicon&s=14");
}

Status millerRootLink(Writer& w, std::string_view treeId, std::string_view repo) {
    TRY(writeEscaped(w, "./"));
    TRY(writeTextValue(w, treeId));
    TRY(writeEscaped(w, "?name="));
    TRY(urlencode_component(w, repo));
    // The prefix value is left empty and last, so that millerFolderLink can continue the address
    // by appending to it.
    return writeEscaped(w, "&prefix=");
}

Status millerFolderLink(Writer& w, std::string_view treeId, std::string_view name, std::string_view rawPrefix) {
    TRY(millerRootLink(w, treeId, name));
    // The raw prefix is already percent-encoded, and encoding it again would turn %2f into %252f.
    // With the prefix %2fsrc and the name lib, the query ends in name=lib&prefix=%2fsrc%2flib.
    TRY(writeEscaped(w, rawPrefix));
    TRY(writeEscaped(w, "%2f"));
    return urlencode_component(w, name);
}

Status millerFileLink(Writer& w, std::string_view repo, std::string_view rev, std::string_view rawPrefix,
                      std::string_view name) {
    // Decoded first because writeAtRev encodes the path again. The prefix %2fsrc%2flib becomes
    // /src/lib, then src/lib/ after the two steps below, and the name a.c completes it as
    // src/lib/a.c.
    std::string path = percentDecodeOnce(rawPrefix);
    // The prefix brings one "/" before each level; the tree page's path has
    // none before its first.
    if (path.starts_with('/')) path.erase(0, 1);
    // At the root the path stays empty, because a slash added there would put two in a row after
    // the revision.
    if (!path.empty()) path.push_back('/');
    TRY(writeAtRev(w, repo, "/tree/", rev, path));
    // A name is one segment whatever it holds.
    return urlencode_component(w, name);
}

}  // namespace mk::vimo
