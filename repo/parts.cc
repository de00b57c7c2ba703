// parts.cc: opening the parts of a repository's folder without blocking,
// checked to be of their kind.
#include "repo/parts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

namespace mk {

namespace {

thread_local std::string tWrongKindMet;

// The error for a part found to be of `mode` where `kind` is wanted.
Error wrongKind(PartKind kind, mode_t mode) {
    if (kind == PartKind::Folder) return Error::E_ENOTDIR;
    return S_ISDIR(mode) ? Error::E_EISDIR : Error::E_ENODEV;
}

bool ofKind(PartKind kind, mode_t mode) { return kind == PartKind::Folder ? S_ISDIR(mode) : S_ISREG(mode); }

}  // namespace

bool partIsDanglingLink(int dir, const char* path) {
    struct stat st;
    if (::fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return false;
    return ::fstatat(dir, path, &st, 0) != 0 && errno == ENOENT;
}

Result<FileDesc> openPart(int dir, const char* path, PartKind kind, PartLink link) {
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer that
    // never comes, and is then refused by its kind; a regular file or a
    // folder reads as it would have. O_NOCTTY: a terminal put there is
    // never taken as the server's.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (kind == PartKind::Folder) flags |= O_DIRECTORY;
    if (link == PartLink::Refuse) flags |= O_NOFOLLOW;
    FileDesc fd(::openat(dir, path, flags));
    if (!fd.valid()) {
        const Error error = lastErrno();
        // A socket, or a device without its driver, refuses the open itself
        // (ENXIO, ENODEV, EOPNOTSUPP): it is a part of the wrong kind all
        // the same, and said as one.
        if (error != Error::E_ENOENT && error != Error::E_ENOTDIR && error != Error::E_ELOOP) {
            struct stat st;
            if (::fstatat(dir, path, &st, link == PartLink::Refuse ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
                !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
                tWrongKindMet.assign(path);
                return wrongKind(kind, st.st_mode);
            }
        }
        return error;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return lastErrno();
    if (!ofKind(kind, st.st_mode)) {
        tWrongKindMet.assign(path);
        return wrongKind(kind, st.st_mode);
    }
    return fd;
}

Result<std::optional<FileDesc>> openPartIfThere(int dir, const char* path, PartKind kind, PartLink link) {
    Result<FileDesc> fd = openPart(dir, path, kind, link);
    if (fd) return std::optional<FileDesc>(std::move(*fd));
    if (fd.error() == Error::E_ENOENT && !partIsDanglingLink(dir, path)) return std::optional<FileDesc>{};
    return fd.error();
}

std::string takeWrongKindMet() { return std::exchange(tWrongKindMet, std::string()); }

Status checkPartsGitOpens(int dir) {
    TRY(openPartIfThere(dir, "config", PartKind::File));
    return {};
}

std::string_view fileKindName(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "a file";
}

}  // namespace mk
