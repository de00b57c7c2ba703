/*
 * Turns errno values and SQLite result codes into the server's Error values, and those into
 * printable names, with switches generated from the shared error lists so that enum, mappings and
 * names stay in step. It also ends the process when an invariant fails.
 */
#include "support/error.h"

#include <execinfo.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>

namespace mk {

std::string_view errorName(Error e) {
    switch (e) {
// The prefix differs by list: E_EPIPE is named "EPIPE", while Sqlite_ERROR is named
// "SQLITE_ERROR".
#define MK_ERROR_NAME(name)                                                    \
    case Error::name:                                                          \
        return #name;
        MK_ERRORS(MK_ERROR_NAME)
#undef MK_ERROR_NAME
#define MK_ERROR_NAME_ERRNO(name)                                              \
    case Error::E_##name:                                                      \
        return #name;
        MK_ERRORS_ERRNO(MK_ERROR_NAME_ERRNO)
#undef MK_ERROR_NAME_ERRNO
#define MK_ERROR_NAME_SQLITE(name)                                             \
    case Error::Sqlite_##name:                                                 \
        return "SQLITE_" #name;
        MK_ERRORS_SQLITE(MK_ERROR_NAME_SQLITE)
#undef MK_ERROR_NAME_SQLITE
#define MK_ERROR_NAME_ZLIB(name)                                               \
    case Error::Zlib_##name:                                                   \
        return "Z_" #name;
        MK_ERRORS_ZLIB(MK_ERROR_NAME_ZLIB)
#undef MK_ERROR_NAME_ZLIB
    }
    return "Unexpected";
}

Error errorFromErrno(int err) {
    switch (err) {
        case ENOMEM:
            return Error::OutOfMemory;
// The case label expands to the platform's number, but ## pastes the unexpanded word, so EPIPE
// yields E_EPIPE.
#define MK_ERRNO_CASE(name)                                                    \
    case name:                                                                 \
        return Error::E_##name;
            MK_ERRORS_ERRNO(MK_ERRNO_CASE)
#undef MK_ERRNO_CASE
        default:
            return Error::Unexpected;
    }
}

Error errorFromSqlite(int code) {
    // Extended codes keep their primary code in the low byte: 266 (SQLITE_IOERR_READ) masks to 10
    // (SQLITE_IOERR).
    switch (code & 0xff) {
        case SQLITE_NOMEM:
            return Error::OutOfMemory;
#define MK_SQLITE_CASE(name)                                                   \
    case SQLITE_##name:                                                        \
        return Error::Sqlite_##name;
            MK_ERRORS_SQLITE(MK_SQLITE_CASE)
#undef MK_SQLITE_CASE
        default:
            return Error::Sqlite_ERROR;
    }
}

// Call it straight after the failure, since a later library call may overwrite errno.
Error lastErrno() { return errorFromErrno(errno); }

void panic(std::string_view message) {
    // Plain writes: a panic may come from any thread, even mid-log.
    (void)!write(STDERR_FILENO, "panic: ", 7);
    (void)!write(STDERR_FILENO, message.data(), message.size());
    (void)!write(STDERR_FILENO, "\n", 1);
    void* frames[64];
    int n = backtrace(frames, 64);
    // Writes straight to the descriptor, without the malloc that backtrace_symbols needs.
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
    std::abort();
}

}  // namespace mk
