// The database file and what is beside it, as this thread's connection
// meets them: a file moved from under it, a copy put in its place, the
// kernel's lock table read.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/db_files.h"
#include "storage/schema.h"
#include "testlib/testlib.h"

namespace mk {
namespace {

// The rows of `sql` in the file at `path` alone, never its log: the file
// is opened as immutable, so SQLite neither reads nor makes a -wal or -shm.
int64_t countInFileAlone(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    const std::string uri = "file:" + path + "?immutable=1";
    EXPECT_EQ(sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

int64_t countHere(const std::string& sql) {
    auto n = first(sql, {}, [](Statement& st) { return columnInt(st, 0); });
    EXPECT_TRUE(n && *n) << sql;
    return n && *n ? static_cast<int64_t>(**n) : -1;
}

// A file moved away while this thread's connection held it, with six rows
// not yet copied out of its log, and a copy of it taken before them put in
// its place. SQLite pairs a log with whatever file has its name, and would
// read the moved file's six rows into the copy: a connection opened there
// would count 306 rows of a file that holds 300, and checkpoint them into
// it. The connection is refused while the moved file's log is beside the
// copy, the six rows go with the moved file, and once it is put back it is
// opened with all of them.
TEST(DbFiles, AFileMovedFromUnderItsConnectionKeepsItsWritesAndNoCopyOpensBesideItsLog) {
    test::TempDir dir;
    const std::string db = databasePath(dir.path());
    const std::string moved = db + ".moved", backup = dir.sub("backup.db");
    ASSERT_TRUE(openDatabase(dir.path()));
    ASSERT_TRUE(createAllTables());
    ASSERT_TRUE(exec("create table \"t\" (\"x\" integer)", {}));
    ASSERT_TRUE(exec("with recursive c(i) as (select 1 union all select i + 1 from c where i < 300) "
                     "insert into \"t\" select i from c",
                     {}));
    ASSERT_TRUE(exec("pragma wal_checkpoint(truncate)", {}));
    test::writeFile(backup, test::readFile(db));
    ASSERT_TRUE(exec("insert into \"t\" values (1), (2), (3), (4), (5), (6)", {}));
    ASSERT_EQ(countHere("select count(*) from \"t\""), 306);
    ASSERT_EQ(countInFileAlone(db, "select count(*) from \"t\""), 300) << "the six are only in the log";

    ASSERT_EQ(std::rename(db.c_str(), moved.c_str()), 0);
    test::writeFile(db, test::readFile(backup));
    // What a worker does before its next request.
    closeThreadConnection();
    EXPECT_EQ(countInFileAlone(moved, "select count(*) from \"t\""), 306) << "the moved file's writes stay in it";

    auto opened = openDatabase(dir.path(), DatabaseOpen::Existing);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), Error::Sqlite_CANTOPEN);
    EXPECT_FALSE(databaseOpened());
    EXPECT_EQ(test::readFile(db), test::readFile(backup)) << "the copy is untouched";

    // The moved file put back: it opens, beside its own log.
    ASSERT_EQ(std::rename(moved.c_str(), db.c_str()), 0);
    ASSERT_TRUE(openDatabase(dir.path(), DatabaseOpen::Existing));
    EXPECT_EQ(countHere("select count(*) from \"t\""), 306);
    EXPECT_EQ(countHere("select count(*) from pragma_integrity_check where integrity_check = 'ok'"), 1);
    closeThreadConnection();
}

// The other way out: the log and its index moved away with the file they
// belong to (as its own -wal and -shm). The copy then opens, beside
// nothing of another file's, and the moved file keeps its rows.
TEST(DbFiles, ACopyOpensOnceTheMovedFilesLogWentWithIt) {
    test::TempDir dir;
    const std::string db = databasePath(dir.path());
    const std::string moved = db + ".moved";
    ASSERT_TRUE(openDatabase(dir.path()));
    ASSERT_TRUE(createAllTables());
    ASSERT_TRUE(exec("create table \"t\" (\"x\" integer)", {}));
    ASSERT_TRUE(exec("insert into \"t\" values (1), (2), (3)", {}));
    ASSERT_TRUE(exec("pragma wal_checkpoint(truncate)", {}));
    const std::string copy = test::readFile(db);
    ASSERT_TRUE(exec("insert into \"t\" values (4)", {}));

    ASSERT_EQ(std::rename(db.c_str(), moved.c_str()), 0);
    test::writeFile(db, copy);
    closeThreadConnection();
    ASSERT_FALSE(openDatabase(dir.path(), DatabaseOpen::Existing));
    for (const char* part : {"-wal", "-shm"})
        ASSERT_EQ(std::rename((db + part).c_str(), (moved + part).c_str()), 0) << part;
    ASSERT_TRUE(openDatabase(dir.path(), DatabaseOpen::Existing));
    EXPECT_EQ(countHere("select count(*) from \"t\""), 3);
    closeThreadConnection();
    EXPECT_EQ(countInFileAlone(moved, "select count(*) from \"t\""), 4);
}

// This process's locks on `path`, as the kernel's table lists them.
size_t locksHeldOn(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    size_t n = 0;
    for (const HeldLock& l : parseHeldLocks(test::readFile("/proc/locks")))
        n += l.pid == ::getpid() && l.major == ::major(st.st_dev) && l.minor == ::minor(st.st_dev) &&
             l.ino == st.st_ino;
    return n;
}

// A remembered file is forgotten once its log and index have left the
// path, while a connection may still hold it. POSIX locks belong to the
// process and the file: closing any other descriptor of the file would let
// go of that connection's, and another process would take the index for
// unused and wipe it. The descriptors that held the file remembered let go
// of none.
TEST(DbFiles, ForgettingAFileLetsGoOfNoLockItsConnectionHolds) {
    test::TempDir dir;
    const std::string db = databasePath(dir.path());
    ASSERT_EQ(::mkdir(dir.sub("away").c_str(), 0755), 0);
    const std::string moved = dir.sub("away") + "/morvane.kevra.db";
    ASSERT_TRUE(openDatabase(dir.path()));
    ASSERT_TRUE(createAllTables());
    for (const char* part : {"", "-wal", "-shm"})
        ASSERT_EQ(std::rename((db + part).c_str(), (moved + part).c_str()), 0) << part;
    const size_t onFile = locksHeldOn(moved), onIndex = locksHeldOn(moved + "-shm");
    ASSERT_GT(onFile, 0u);
    ASSERT_GT(onIndex, 0u);
    // A new file at the path, nothing beside it: the moved one is forgotten.
    test::writeFile(db, std::string(4096, 'x'));
    EXPECT_FALSE(lookAtDatabasePath(db, false).refused);
    // Closing another descriptor of a file lets go of every lock on it;
    // the count of the index's is SQLite's own to change (a mark of a read
    // let go), and its lock that keeps the index from being wiped stays.
    EXPECT_GT(locksHeldOn(moved), 0u);
    EXPECT_GT(locksHeldOn(moved + "-shm"), 0u);
    closeThreadConnection();
}

TEST(DbFiles, TheLockTablesPosixHoldersAreRead) {
    const std::string table =
        "1: POSIX  ADVISORY  READ 10246 fe:00:10977261 128 128\n"
        "2: POSIX  ADVISORY  WRITE 77 103:0a:42 1073741826 1073742335\n"
        "2: -> POSIX  ADVISORY  WRITE 78 103:0a:42 1073741826 1073742335\n"
        "3: FLOCK  ADVISORY  WRITE 99 fe:00:5 0 EOF\n"
        "4: OFDLCK ADVISORY  READ -1 fe:00:6 0 EOF\n"
        "5: POSIX  ADVISORY  READ 12 fe:00 0 EOF\n"          // no inode
        "6: POSIX  ADVISORY  READ 1x fe:00:7 0 EOF\n"        // a holder not a number
        "7: POSIX  ADVISORY  READ 13 fg:00:8 0 EOF\n"        // a device not hexadecimal
        "8: POSIX  ADVISORY  READ 14 fe:00:99999999999999999999999 0 EOF\n"  // past 64 bits
        "POSIX  ADVISORY  READ 15 fe:00:9 0 EOF\n"           // no number first
        "9: POSIX  ADVISORY  READ 16 00:2d:123 0 EOF";      // no newline at the end
    const std::vector<HeldLock> held = parseHeldLocks(table);
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[0].pid, 10246);
    EXPECT_EQ(held[0].major, 0xfeu);
    EXPECT_EQ(held[0].minor, 0u);
    EXPECT_EQ(held[0].ino, 10977261u);
    EXPECT_EQ(held[1].pid, 77);
    EXPECT_EQ(held[1].major, 0x103u);
    EXPECT_EQ(held[1].minor, 0x0au);
    EXPECT_EQ(held[1].ino, 42u);
    EXPECT_EQ(held[2].pid, 16);
    EXPECT_EQ(held[2].minor, 0x2du);
    EXPECT_TRUE(parseHeldLocks("").empty());
}

// The kernel's own table names this process's SQLite locks as the parser
// reads them: the index's and the file's, under this process's id.
TEST(DbFiles, TheKernelsLockTableNamesAnOpenConnectionsFiles) {
    test::TempDir dir;
    const std::string db = databasePath(dir.path());
    ASSERT_TRUE(openDatabase(dir.path()));
    ASSERT_TRUE(createAllTables());
    ASSERT_TRUE(exec("create table \"t\" (\"x\" integer)", {}));
    struct stat file, index;
    ASSERT_EQ(::stat(db.c_str(), &file), 0);
    ASSERT_EQ(::stat((db + "-shm").c_str(), &index), 0);
    bool onFile = false, onIndex = false;
    for (const HeldLock& l : parseHeldLocks(test::readFile("/proc/locks"))) {
        if (l.pid != ::getpid()) continue;
        const auto is = [&](const struct stat& st) {
            return l.major == ::major(st.st_dev) && l.minor == ::minor(st.st_dev) && l.ino == st.st_ino;
        };
        onFile = onFile || is(file);
        onIndex = onIndex || is(index);
    }
    EXPECT_TRUE(onFile);
    EXPECT_TRUE(onIndex);
    closeThreadConnection();
}

// Who holds the index beside the file, from another process: a process
// holding the index alone is opening or closing its own connection to the
// file at the path, and one that holds the file too is its ordinary user;
// only one that holds the index and another file of the same file system,
// never the file at the path, has the index open for a file moved away.
TEST(DbFiles, OnlyAProcessHoldingTheIndexForAnotherFileRefusesTheOpen) {
    test::TempDir dir;
    const std::string db = databasePath(dir.path());
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, "create table \"t\" (\"x\" integer)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    const std::string shm = db + "-shm";
    const std::string other = dir.sub("moved.db");
    for (const std::string& path : {shm, other}) {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    struct Case {
        const char* what;
        std::vector<std::string> locked;
        bool refused;
    } cases[] = {
        {"the index alone", {shm}, false},
        {"the index and the file", {shm, db}, false},
        {"the index and another file", {shm, other}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int ready[2], done[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(done), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (const std::string& path : c.locked) {
                const int fd = ::open(path.c_str(), O_RDWR);
                struct flock l{};
                l.l_type = F_RDLCK;
                l.l_whence = SEEK_SET;
                l.l_start = 128;
                l.l_len = 1;
                if (fd < 0 || ::fcntl(fd, F_SETLK, &l) != 0) ::_exit(1);
            }
            char b = 1;
            if (::write(ready[1], &b, 1) != 1) ::_exit(1);
            ::close(done[1]);
            (void)::read(done[0], &b, 1);  // until the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        char b = 0;
        ASSERT_EQ(::read(ready[0], &b, 1), 1);
        const DatabasePathLook look = lookAtDatabasePath(db, false);
        EXPECT_EQ(look.refused.has_value(), c.refused);
        if (look.refused) {
            EXPECT_NE(look.refused->what.find("held by process " + std::to_string(child)), std::string::npos)
                << look.refused->what;
        }
        ::close(done[1]);
        ::close(ready[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

}  // namespace
}  // namespace mk
