// full_disk.h: the disk under the database refusing room, told to the
// operator as the one fault it is.
//
// Every write of every request meets a full disk while it lasts; a line
// each would bury the one that says what to mend. The first write refused
// for room tells it, naming the database's file and the errno, once for
// the server; the first write taken with room again tells that it is over,
// so that the next time is told again.
#pragma once

#include <sqlite3.h>

namespace mk {

// Tells that a write on `db` was refused for room (SQLITE_FULL; an I/O
// error whose errno is ENOSPC or EDQUOT is answered as one too), unless
// the server has said so already and no write has been taken since:
//
//   error(db): the disk under the database PATH has no room (SQLITE_FULL,
//   ENOSPC): ...
void tellDatabaseDiskFull(sqlite3* db);

// `st` has just run to its end: when it took a write for good (a statement
// outside a transaction that writes, or `commit`, the COMMIT of one) and
// the disk has room again, a full disk told before is over, and said so.
// Cheap when none was told.
void noteDatabaseWriteTaken(sqlite3_stmt* st, bool commit);

}  // namespace mk
