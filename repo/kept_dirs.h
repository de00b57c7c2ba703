// kept_dirs.h: the repository folders a worker opens for its requests, and
// the few it keeps open past them.
//
// The map holds no repository's folder open (repo_map.h): a request opens
// the ones it reads, they stay open while the thread holds the map, and the
// last few stay open for the thread's next requests, a bound of their own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <cstdint>
#include <optional>

#include "support/error.h"
#include "support/fd.h"

namespace mk {

struct RepoEntry;

// The directory of `entry`, opened at the calling thread's first call for
// it and open at least until the outermost hold ends (a bug to call outside
// a hold). Past that hold the thread keeps the kKeptRepoDirs folders it
// asked for last, for its next requests: a connection's next request most
// often reads the same repository, and an open costs a request that
// answers "not modified" a good share of its time.
//
// A kept folder serves a hold only while its path still names it: the
// hold's first call compares the path's device and inode with the kept
// descriptor's (one stat). An operator who moved the folder aside and put
// a copy in its place (a restore from a backup) gets the copy from that
// request on, and its HEAD is compared with the entry's (followHeadSeen),
// so that every server's lists follow; a folder moved away or removed is
// not served from the descriptor that outlived it. Within one hold every
// call gives the same folder, or the same error, whatever the path does
// meanwhile.
//
// Errors: the openat's. A folder's fault (folderFault: gone since the map
// was built, moved away, or one the server may not read) is logged once a
// hold, naming the repository, its folder and the errno, and is the one
// line the operator gets for the request: the page that answers it says so
// to the frame. A fault the map did not hold, or a folder back that the map
// held at fault, is stored as a change (refreshEverywhere), so that every
// server's map and lists follow from their next request on. EMFILE comes
// when descriptors run out even after the kept folders gave theirs back.
Result<int> repoDir(const RepoEntry& entry);

// What an error of opening a repository's folder (or of finding its HEAD)
// says of the folder: not there at all (ENOENT, ENOTDIR), or there but not
// for the server to read (EACCES, EPERM, ELOOP, EIO). Both are the
// operator's to mend, and every page of the repository answers them alike;
// anything else (a descriptor shortage, no memory) is the server's own.
enum class FolderFault : uint8_t { None, NotThere, Unreadable };
FolderFault folderFault(Error error);
// Whether an error of repoDir says the folder is not there at all.
bool folderNotThere(Error error);
// The operator's words for a folder's fault, after "its folder '...' ":
// "is not there", "is not readable by the server".
std::string_view folderFaultText(FolderFault fault);
// The operator's line for `entry`'s folder at fault with `error`: the
// repository, the folder's path, the fault and the errno, and how long its
// pages answer so ("error: repository NAME: its folder 'PATH' is not there
// (ENOENT): its pages answer 500 until it is back").
void logFolderFault(const RepoEntry& entry, Error error);
// A part of a repository's folder at fault, the folder itself readable:
// its path inside the folder ("HEAD", "objects/pack") and the errno that
// tells the fault: one the server may not read (EACCES, EPERM, EIO), a
// folder where git keeps a file (EISDIR), a FIFO, a socket or a device
// there (ENODEV), a file or anything else where it keeps a folder
// (ENOTDIR), or a symbolic link to nothing (ENOENT), as a volume not
// mounted yet leaves one; or a part whose content git cannot read: a ref
// file (InvalidFormat: HEAD of "x", a packed-refs of another file's lines),
// a pack's index or a pack (UnexpectedIdxVersion, InvalidGitPack), the
// objects folder without HEAD's commit (MissingGitObject: emptied, or a
// link to another folder).
struct PartFault {
    std::string part;
    Error error = Error::E_EACCES;
    // ENODEV: the mode of what is there, to name its kind.
    mode_t found = 0;
    // InvalidFormat in packed-refs: how many of its lines git dies on.
    size_t badLines = 0;
};
// Whether an open or a read that failed with `error` was refused to the
// server (EACCES, EPERM, EIO): the part is there, not for the server to
// read. A part not there (ENOENT) is not this; a symbolic link where git
// keeps none (ELOOP) is for the readers to answer.
bool refusedToServer(Error error);
// Whether a read of a repository that failed with `error` may have met a
// part at fault (refusedToServer, or what a part of the wrong kind or a
// link to nothing gives its readers: EISDIR, ENOTDIR, ENODEV, ENOENT, an
// object missing; a ref file, an index or a pack git cannot read): the folder is then looked through (partAtFault) for
// the part to tell. Only the look decides: these errors have other causes
// too, which it leaves as they were.
bool mayBePartFault(Error error);
// Whether `fault` is a part of the wrong kind or a link to nothing, as
// opposed to one refused to the server: the page says which.
bool partOfWrongKind(const PartFault& fault);
// The first part of the repository folder `dir` at fault, in the order git
// reads them: HEAD, config, packed-refs, the folders of refs, the content
// of HEAD, of the loose refs it names and of packed-refs, objects and its
// folders (info, pack, each loose objects' folder), the files of
// objects/pack (with the shape of each index and each pack's header),
// objects/info/commit-graph, and last HEAD's commit in the store. Every part is opened without
// blocking (parts.h): a FIFO is named, never waited on. None when all of those are what git keeps there and read:
// a loose object or ref file alone is not looked at, there being far too
// many to open for every git transfer, which asks this before it runs.
// Parts not there are passed over: what is missing is the pages' to say;
// a symbolic link to nothing is there, and at fault.
// A look after a read that failed with `met`: EndOfStream has the loose
// refs looked through too (looseRefOfBadContent), that error being what a
// file too short for an id gives their listing.
std::optional<PartFault> partAtFault(int dir, Error met = Error::Unexpected);
// The operator's line for a part of `entry`'s folder at fault, as
// logFolderFault's for the folder ("error: repository NAME: 'HEAD' in its
// folder 'PATH' is not readable by the server (EACCES): its pages answer
// 500 until the server may read it"; "... is not a file (EISDIR) ... until
// it is one again", "... is not a file but a FIFO (ENODEV) ...", "... is
// not a folder (ENOTDIR) ...", "... is a link to nothing (ENOENT) ... until
// the link names something", "... holds what git cannot read as a ref
// (InvalidFormat) ...", "... has 28 lines git cannot read (InvalidFormat)
// ..."). A part's content is never copied into the line.
void logPartFault(const RepoEntry& entry, const PartFault& fault);
// The path of `entry`'s folder, for the operator's messages.
std::string repoFolderPath(const RepoEntry& entry);
inline constexpr size_t kKeptRepoDirs = 4;
// The folders the calling thread keeps open past its holds (tests).
size_t keptRepoDirs();

// For the map's holds: the calling thread's outermost hold ended, so only
// the last kKeptRepoDirs of its folders stay open.
void endRepoDirsHold();

// The folder `name` below the directory `at`, opened to be read (no
// following of a last symbolic link is asked: folders are ours).
Result<FileDesc> openDirAt(int at, const std::string& name);

// The folder `name` below `at` as the map takes a repository's: opened,
// with a HEAD in it (a folder made but not yet `git init`ed, or emptied, is
// not there yet). What the map reads, what a request checks before it
// takes a folder back and what the waiting rows are looked at by agree, so
// that none of them calls a folder back that the map would not serve.
Result<FileDesc> openRepoFolder(int at, const std::string& name);

}  // namespace mk
