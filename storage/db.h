// db.h: the calling thread's database connection.
//
// Each thread opens its own connection once (the main thread at start-up,
// each worker on its first request) and keeps it for its life; the request
// frame only asks whether it is open yet.
//
// First cut: openDatabase records the connection as open without opening a
// file; the SQLite and PostgreSQL adapters replace the body of openDatabase
// and fill DbConnection without changing this interface.
#pragma once

#include <memory_resource>
#include <string_view>

#include "support/error.h"

namespace mk {

struct DbConnection {
    void* handle = nullptr;  // the adapter's connection
};

// The thread's connection and whether it has been opened.
DbConnection& threadDb();
bool databaseOpened();

// Opens the thread's connection to the database in `dataDir` and sets the
// opened flag; on failure the flag stays clear.
Status openDatabase(std::pmr::memory_resource& mem, std::string_view dataDir);

}  // namespace mk
