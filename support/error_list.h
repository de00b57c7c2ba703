// The one list of error names. Each name is printed exactly as written here:
// in "error: " lines, in the "x-error" header, on the 500 page and in spans.
// Grouped by the subsystem that first raises the error; a name is listed once.
// This file is included by error.h only, through the X-macro below.

#define MK_ERRORS_GENERAL(X)                                                   \
    X(OutOfMemory)                                                             \
    X(Unexpected)                                                              \
    X(HttpNoOp)                                                                \
    X(EndOfStream)                                                             \
    X(StreamTooLong)                                                           \
    X(NoSpaceLeft)                                                             \
    X(NameTooLong)                                                             \
    X(FileNotFound)                                                            \
    X(InvalidUtf8)

// Number, option and start-up errors.
#define MK_ERRORS_SERVER(X)                                                    \
    X(InvalidCharacter)                                                        \
    X(Overflow)                                                                \
    X(BadFlag)                                                                 \
    X(MissingValue)                                                            \
    X(NoDataDir)                                                               \
    X(GitVersion)                                                              \
    X(NoRandomBytes)                                                           \
    X(UnexpectedCharacter)                                                     \
    X(InvalidFormat)                                                           \
    X(InvalidPort)                                                             \
    X(ChildFailed)                                                             \
    X(ChildCpuBound)                                                           \
    X(GitRunDeadline)                                                          \
    X(NoCostlyPlace)                                                           \
    X(InvalidHeaderValue)                                                      \
    X(TEChunked)                                                               \
    X(TE)

// Support libraries: URL, JSON, Ulid, date-times, encoders, the HTTPS client.
#define MK_ERRORS_SUPPORT(X)                                                   \
    X(Ulid)                                                                    \
    X(InvalidURL)                                                              \
    X(MalformedJson)                                                           \
    X(InvalidPadding)                                                          \
    X(UnsupportedUriScheme)                                                    \
    X(UnknownHostName)                                                         \
    X(TlsFailure)                                                              \
    X(TlsCertificateRejected)                                                  \
    X(HttpRedirect)                                                            \
    X(HttpTimeout)                                                             \
    X(HttpFailure)                                                             \
    X(IDNAFailure)

// Tracing.
#define MK_ERRORS_TRACING(X)

// Storage.
#define MK_ERRORS_STORAGE(X)                                                   \
    X(InvalidRepositoryName)                                                   \
    X(InvalidServerSignature)                                                  \
    X(InvalidServerNonce)                                                      \
    X(UnexpectedPgMessage)                                                     \
    X(UnsupportedAuthMechanism)

// Repository store and pages.
#define MK_ERRORS_REPO(X)                                                      \
    X(InvalidGitPack)                                                          \
    X(UnexpectedIdxVersion)                                                    \
    X(ReservedPackVersion)                                                     \
    X(UnexpectedGitTag)                                                        \
    X(HeadNotCommit)                                                           \
    X(BadCommitTime)                                                           \
    X(BadCommitEmail)                                                          \
    X(BadCommitTz)                                                             \
    X(InvalidGitObject)                                                        \
    X(MissingDeltaBase)                                                        \
    X(DeltaChainTooDeep)                                                       \
    X(MissingGitObject)                                                        \
    X(WrongGitObjectType)                                                      \
    X(FileTooBig)                                                              \
    X(ObjectTooLarge)                                                          \
    X(InvalidChunkedBody)

// Templates and Markdown.
#define MK_ERRORS_TEMPLATES(X)                                                 \
    X(CompileError)                                                            \
    X(ExecError)                                                               \
    X(AbsentValue)

// Accounts and signatures.
#define MK_ERRORS_ACCOUNTS(X)                                                  \
    X(OauthBadToken)                                                           \
    X(OauthBadUserinfo)                                                        \
    X(WeakParameters)                                                          \
    X(vimo__href)

// errno values, named as the C library names them. The C library defines
// these names as macros, so the enumerators carry a prefix: Error::E_ENOENT.
#define MK_ERRORS_ERRNO(X)                                                     \
    X(EPERM) X(ENOENT) X(ESRCH) X(EINTR) X(EIO) X(ENXIO) X(E2BIG) X(ENOEXEC)   \
    X(EBADF) X(ECHILD) X(EAGAIN) X(EACCES) X(EFAULT) X(EBUSY) X(EEXIST)        \
    X(EXDEV) X(ENODEV) X(ENOTDIR) X(EISDIR) X(EINVAL) X(ENFILE) X(EMFILE)      \
    X(ENOTTY) X(ETXTBSY) X(EFBIG) X(ENOSPC) X(ESPIPE) X(EROFS) X(EMLINK)       \
    X(EPIPE) X(EDOM) X(ERANGE) X(EDEADLK) X(ENAMETOOLONG) X(ENOLCK) X(ENOSYS)  \
    X(ENOTEMPTY) X(ELOOP) X(ENOTSOCK) X(EDESTADDRREQ) X(EMSGSIZE)              \
    X(EPROTOTYPE) X(ENOPROTOOPT) X(EPROTONOSUPPORT) X(EOPNOTSUPP)              \
    X(EAFNOSUPPORT) X(EADDRINUSE) X(EADDRNOTAVAIL) X(ENETDOWN) X(ENETUNREACH)  \
    X(ECONNABORTED) X(ECONNRESET) X(ENOBUFS) X(EISCONN) X(ENOTCONN)            \
    X(ETIMEDOUT) X(ECONNREFUSED) X(EHOSTUNREACH) X(EALREADY) X(EINPROGRESS)    \
    X(EDQUOT) X(ECANCELED) X(EOVERFLOW)

// SQLite's primary result codes, printed as SQLite names them ("SQLITE_BUSY");
// sqlite3.h defines those names as macros, so the enumerators are
// Error::Sqlite_BUSY and so on.
#define MK_ERRORS_SQLITE(X)                                                    \
    X(ERROR) X(INTERNAL) X(PERM) X(ABORT)          \
    X(BUSY) X(LOCKED) X(READONLY) X(INTERRUPT)     \
    X(IOERR) X(CORRUPT) X(NOTFOUND) X(FULL)        \
    X(CANTOPEN) X(PROTOCOL) X(EMPTY) X(SCHEMA)     \
    X(TOOBIG) X(CONSTRAINT) X(MISMATCH) X(MISUSE)  \
    X(NOLFS) X(AUTH) X(FORMAT) X(RANGE)            \
    X(NOTADB) X(NOTICE) X(WARNING)

// zlib's result codes, printed as zlib names them ("Z_DATA_ERROR"); zlib.h
// defines those names as macros, so the enumerators are Error::Zlib_DATA_ERROR
// and so on.
#define MK_ERRORS_ZLIB(X) X(DATA_ERROR) X(NEED_DICT) X(BUF_ERROR) X(STREAM_ERROR)

// Gathers the groups whose names can be enumerators exactly as spelled. The errno, SQLite and zlib
// groups stay out, because their enumerators carry a prefix (Error::E_ENOENT, Error::Sqlite_BUSY,
// Error::Zlib_DATA_ERROR) that a single X cannot add for one group and leave off for another; code
// that needs the full set expands those three on their own. X is applied to one name after another
// with nothing in between, so X has to bring its own comma or semicolon. A new group must be added
// here too, or its names never reach the users of this macro. An empty group, as tracing is now,
// expands to nothing.
#define MK_ERRORS(X)                                                           \
    MK_ERRORS_GENERAL(X)                                                       \
    MK_ERRORS_SERVER(X)                                                        \
    MK_ERRORS_SUPPORT(X)                                                       \
    MK_ERRORS_TRACING(X)                                                       \
    MK_ERRORS_STORAGE(X)                                                       \
    MK_ERRORS_REPO(X)                                                          \
    MK_ERRORS_TEMPLATES(X)                                                     \
    MK_ERRORS_ACCOUNTS(X)
