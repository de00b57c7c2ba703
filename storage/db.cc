#include "storage/db.h"

namespace mk {

namespace {
thread_local DbConnection tlsDb;
thread_local bool tlsOpened = false;
}  // namespace

DbConnection& threadDb() { return tlsDb; }
bool databaseOpened() { return tlsOpened; }

Status openDatabase(std::pmr::memory_resource&, std::string_view) {
    tlsOpened = true;
    return {};
}

}  // namespace mk
