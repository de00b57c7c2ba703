// db_files.h: the database's file and the two files SQLite keeps beside it,
// looked at before a connection opens the path.
//
// SQLite finds a database's write-ahead log ("PATH-wal") and the index over
// it ("PATH-shm") by their names alone. It replays whatever log it finds
// over whatever file is at PATH, and throws a log away beside a file of
// length 0. A database file moved away while connections held it leaves
// both behind, still its own: those connections go on writing that log,
// and its last writes may be only there. A file put in its place and opened
// through them would be read with the other file's pages over its own, and
// its first checkpoint would copy them into it for good.
//
// So no connection opens the path beside a log or an index that belongs to
// another file. Two things tell that they do:
//   - this process remembers each database file its connections opened,
//     with the log and index that were beside it then (held by O_PATH
//     descriptors, which keep their inodes from being given to another file
//     while remembered, and whose closing lets go of none of SQLite's locks);
//   - the kernel's lock table: every connection holds a lock on the index
//     and another on its database file for as long as it is open, so a
//     process holding the index and no lock on the file at the path has it
//     open for another file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace mk {

// A file as (device, inode): what a path named at one moment.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

// Why no connection may open the database at its path now, in the
// operator's words: "cannot open the database PATH: <what> (<result>,
// <errno>); <advice>".
struct DatabaseRefusal {
    Error result = Error::Sqlite_CANTOPEN;
    int err = 0;  // no errno to name when 0
    std::string what;
    std::string advice;
};

enum class DatabaseAtPath : uint8_t {
    // Nothing, and no -wal or -shm beside it: a start makes the database.
    Nothing,
    // A file of length 0 with nothing beside it, which SQLite takes for an
    // empty database: a start makes the database in it.
    EmptyFile,
    // Anything else: SQLite's open, and the checks after it, say what it is.
    Other,
};

struct DatabasePathLook {
    DatabaseAtPath at = DatabaseAtPath::Other;
    std::optional<DatabaseRefusal> refused;
    // The names SQLite gives the log and the index: beside the file a
    // symbolic link at the path leads to, as SQLite resolves it.
    std::string wal, shm;
};

// Looks at `path` and at what is beside it before a connection opens it. A
// start (`start`) may make the database where nothing is, or in an empty
// file; a running server's connections open only a database that is there.
DatabasePathLook lookAtDatabasePath(const std::string& path, bool start);

// A connection opened `path` as `look` found it: remembers the file there
// with the log and index beside it as one pair.
void rememberDatabasePair(const std::string& path, const DatabasePathLook& look);

// One lock held, as the kernel's /proc/locks lists it: the holder and the
// file's device (major, minor) and inode.
struct HeldLock {
    int64_t pid = 0;
    unsigned major = 0;
    unsigned minor = 0;
    uint64_t ino = 0;
};

// The POSIX locks held in `text`, the contents of /proc/locks. A waiter's
// line ("->"), another kind of lock (FLOCK, OFDLCK, LEASE) and a line not
// of the kernel's form are left out.
std::vector<HeldLock> parseHeldLocks(std::string_view text);

}  // namespace mk
