// parts.h: opening the files and folders of a repository's folder to read
// them.
//
// Every reader of a repository's parts (HEAD, loose refs, packed-refs, the
// commit-graph, a pack's files, a loose object, a mirror's description)
// opens them here. An operator or a restore can leave anything where git
// keeps a file: a FIFO that nothing writes would hold the worker that
// opened it for good, and a device or a socket reads as nothing git wrote.
// So a part is opened without blocking and without taking a terminal, and
// is checked to be of the kind git keeps there before a byte of it is read.
//
//   Result<FileDesc> head = openPart(dir, "HEAD", PartKind::File);
//   if (!head && head.error() == Error::E_ENODEV) ... // a FIFO, a socket, a device
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/fd.h"

namespace mk {

// What git keeps at a part's path.
enum class PartKind : uint8_t { File, Folder };

// Whether a symbolic link at the part's own path is followed. Git follows
// one at HEAD, packed-refs, config and the folders; where it never writes
// one (a pack's files, a loose object, a loose ref read by listing) a link
// is refused (ELOOP).
enum class PartLink : uint8_t { Follow, Refuse };

// Opens `path` below the folder `dir` to read it, never blocking and
// closed on exec. Errors:
//   ENOENT   nothing there, or a symbolic link to nothing (partIsDanglingLink
//            tells which);
//   EISDIR   a folder where a file is wanted;
//   ENOTDIR  anything else where a folder is wanted;
//   ENODEV   a FIFO, a socket or a device where a file is wanted;
//   ELOOP    a symbolic link under PartLink::Refuse;
// and the open's own (EACCES, EPERM, EIO, EMFILE, ...).
Result<FileDesc> openPart(int dir, const char* path, PartKind kind, PartLink link = PartLink::Follow);

// The same, with nothing at `path` as none; a symbolic link to nothing is
// there, and stays ENOENT: a volume not mounted yet hides what git keeps,
// which is never the same as git keeping nothing.
Result<std::optional<FileDesc>> openPartIfThere(int dir, const char* path, PartKind kind,
                                                PartLink link = PartLink::Follow);

// Whether `path` below `dir` is a symbolic link that names nothing.
bool partIsDanglingLink(int dir, const char* path);

// The path of the last part the calling thread's openPart found of the
// wrong kind (a FIFO in a loose object's place), as it was given, and
// forgotten: for the folder's look (partAtFault) to name a part it does
// not walk itself. Only a hint: the look opens it again before it names it.
std::string takeWrongKindMet();

// Checks what git opens in a repository whatever it is asked, beyond what
// the pages read themselves: its config. Run before a page runs git, so that
// a FIFO there is said by the page (the error, ENODEV, has the folder looked
// through: kept_dirs.h) rather than holding git, and the page's worker, up
// to the run's deadline. Nothing there is no fault.
Status checkPartsGitOpens(int dir);

// The operator's word for what a file of `mode` is: "a FIFO", "a socket",
// "a character device", "a block device", "a folder", "a symbolic link",
// "a file".
std::string_view fileKindName(mode_t mode);

}  // namespace mk
