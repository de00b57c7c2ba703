// refs.h: a repository's refs read straight from its files (HEAD, loose refs
// under refs/heads and refs/tags, packed-refs), the .mailmap, and the
// lookup of a ref name as the repository pages take it.
//
// packed-refs, as git writes it:
//   # pack-refs with: peeled fully-peeled sorted
//   <40 hex> refs/heads/main
//   <40 hex> refs/tags/v1
//   ^<40 hex>                 the object an annotated tag finally names
//
// Ids are read as git reads them (40 hex digits of either case) and kept
// in lower case, so that no other text reaches a file path. A HEAD git
// cannot read, or a packed-refs with lines git dies on, fails every page
// that reads it, as it fails git (InvalidFormat): it is never taken for a
// repository without refs. A ref whose name git refuses is passed over, as
// git passes it over.
#pragma once

#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "repo/git_repo.h"
#include "support/error.h"

namespace mk::git {

struct Ref {
    std::pmr::string label;  // the name without "refs/heads/" or "refs/tags/"
    ObjId id;
    // Tags: the object an annotated tag names, when packed-refs records it.
    // Branches: always `id`.
    std::optional<ObjId> peeled;
};

// The id HEAD stands for, or nullopt (no HEAD file, an unborn branch),
// read as git reads it: a symbolic ref through the refs it names, a
// symbolic link whose text is a ref name as that ref, an id of either case.
// A symbolic ref to a name git refuses ("refs/heads/main.lock", "..") is
// none, as git resolves it to nothing. InvalidFormat when a file on the way
// holds what git reads as no ref (a HEAD of "x" or naming something outside
// "refs/", a loose ref of neither an id nor a ref) or packed-refs has lines
// git dies on: refContentFault says which.
Result<std::optional<ObjId>> getHEAD(std::pmr::memory_resource* resource, int dirFd);

// The first loose ref below refs/heads or refs/tags too short to hold an
// id (what fails a listing with EndOfStream; a folder of some other files
// linked in their place has them), by its path below `dirFd`; none when no
// such file is found within a bounded look.
std::optional<std::string> looseRefOfBadContent(int dirFd);

// Whether `path` below `dirFd` is a symbolic link git reads as a symbolic
// ref: its text a ref name below "refs/" (core.preferSymlinkRefs), which
// need not name a file (an unborn branch, or one packed).
bool isSymlinkRef(int dirFd, const char* path);

// The part of the folder `dirFd` whose content keeps git from reading its
// refs: HEAD, a loose ref HEAD names on the way to its id, or packed-refs
// with the count of its lines git dies on. None when all of them read;
// their other errors (of kind, of reading) are the kinds' look's to tell.
struct RefContentFault {
    std::string part;
    size_t badLines = 0;  // packed-refs only
};
Result<std::optional<RefContentFault>> refContentFault(int dirFd);

// Branches and tags: packed-refs in file order, then loose refs not packed,
// depth first in listing order. A loose ref replaces the packed entry of the
// same label in place. A missing refs/heads or refs/tags adds nothing. Names
// git refuses as refs (isRefNameValid), such as a "main.lock" left by a
// killed update, are passed over wherever they stand.
Result<std::pmr::vector<Ref>> getHeads(GitRepo& repo, std::pmr::memory_resource* resource);
Result<std::pmr::vector<Ref>> getTags(GitRepo& repo, std::pmr::memory_resource* resource);

// The branch an unborn HEAD should name once a push has brought branches:
// a repository made by a plain `git init --bare` names the machine's
// default ("master") while the client pushes "main", and a HEAD left naming
// nothing makes the repository look empty for ever. Of `heads`, "main",
// else "master", else the only branch; none among several others.
std::optional<std::string_view> branchForUnbornHead(std::span<const Ref> heads);

// What HEAD should be pointed at in the repository `repo` reads: the label
// of branchForUnbornHead when HEAD is a symbolic ref to a branch under
// "refs/heads/" that does not exist; none otherwise (a HEAD that names an
// existing branch, an id, anything outside "refs/heads/", no HEAD file).
// The label points into `resource`.
Result<std::optional<std::string_view>> headToAdopt(GitRepo& repo, std::pmr::memory_resource* resource);

// Whether a ref name may be used as a path below the repository directory:
// inside "refs/", no ".." and no NUL.
bool isSafeRefPath(std::string_view name);

// Whether git takes `name`, a full name such as "refs/heads/main", as a
// ref: its rules of `git check-ref-format`. git leaves files beside its refs
// that are none: "main.lock" while it updates "main" (and for good when it
// is killed meanwhile), temporary files beginning with ".". Every walk here
// passes over such names, as git's own listings do. Refused:
//   - no "/" at all, an empty component ("a//b", a leading or final "/");
//   - a component beginning with "." or ending with ".lock";
//   - ".." or "@{" anywhere, a final ".", the name "@";
//   - a control byte, DEL, space, "~", "^", ":", "?", "*", "[" or "\".
// Other bytes, UTF-8 among them, are names like any other.
bool isRefNameValid(std::string_view name);

// A {ref} segment of the repository pages, resolved to a commit (without
// the "-" form, which callers answer with the HEAD commit themselves):
//   - exactly 40 bytes: only ever a commit id, never a branch or tag name;
//   - else the first branch with that label (its commit must exist:
//     HeadNotCommit otherwise);
//   - else the first tag: a commit, or an annotated tag of a commit.
// nullopt: nothing matches, or a tag of a tree, blob or tag.
struct ResolvedRef {
    ObjId id;
    const Commit* commit;
};
Result<std::optional<ResolvedRef>> lookupRef(GitRepo& repo, std::string_view name);

// Parses .mailmap text into the two maps (keys and values point into
// `text`): `names` maps an address to a proper name, `emails` a commit
// address to a proper address. The last line for a key wins.
void parseMailmap(std::string_view text, std::pmr::unordered_map<std::string_view, std::string_view>& names,
                  std::pmr::unordered_map<std::string_view, std::string_view>& emails);

}  // namespace mk::git
