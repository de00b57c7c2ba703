#include "storage/full_disk.h"

#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>

#include "support/error.h"
#include "support/log.h"

namespace mk {

namespace {

// Told, and no write taken with room since: one flag for the server, as
// every worker's connection meets the same disk.
std::atomic<bool> gFullTold{false};

std::string_view fileOf(sqlite3* db) {
    const char* path = sqlite3_db_filename(db, "main");
    return path != nullptr ? std::string_view(path) : std::string_view("(unnamed)");
}

// Whether the file system under `path` has a block to give. A write may be
// taken on a full disk (a WAL frame written over one already checkpointed
// takes no new block): that is not the disk mended, and taking it for one
// would tell the fault anew at every next refusal.
bool hasRoom(std::string_view path) {
    struct statvfs vfs;
    const std::string p(path);
    if (::statvfs(p.c_str(), &vfs) != 0) return true;  // nothing to judge by: the write speaks
    return vfs.f_bavail > 0;
}

}  // namespace

void tellDatabaseDiskFull(sqlite3* db) {
    if (gFullTold.exchange(true)) return;
    // SQLite keeps the errno of an I/O error alone: a write its own VFS
    // refused for room is SQLITE_FULL with an older errno, if any, beside
    // it, and ENOSPC is what the system said.
    int err = db != nullptr ? sqlite3_system_errno(db) : 0;
    if (err != EDQUOT) err = ENOSPC;
    log::errorIn("db", "the disk under the database ", db != nullptr ? fileOf(db) : std::string_view(),
                 " has no room (", errorName(Error::Sqlite_FULL), ", ", errorName(errorFromErrno(err)),
                 "): writes to it fail until there is room, and a token's last use goes unrecorded meanwhile");
}

void noteDatabaseWriteTaken(sqlite3_stmt* st, bool commit) {
    if (!gFullTold.load(std::memory_order_relaxed)) return;
    sqlite3* db = sqlite3_db_handle(st);
    // A statement inside a transaction is not taken until its COMMIT is.
    if (sqlite3_get_autocommit(db) == 0 || (!commit && sqlite3_stmt_readonly(st))) return;
    if (!hasRoom(fileOf(db))) return;
    if (gFullTold.exchange(false)) log::infoIn("db", "the disk under the database ", fileOf(db), " has room again");
}

}  // namespace mk
