/*
 * Wraps POSIX file calls so that their failures come back as Error values instead of a return code
 * plus errno. Reading and writing loop until the work is done, because one system call may move
 * fewer bytes than asked or be interrupted by a signal. Both readToEnd overloads share one
 * template, which also turns an exhausted allocator into an error. errno is picked up right after
 * the call that set it, before another call can change it. Functions that receive a plain
 * descriptor leave it open, except DirListing::open, which takes it over.
 */
#include "support/files.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "support/memory.h"

namespace mk {

namespace {

// Reads through a fixed stack buffer, so `out` grows only by bytes that really arrived and no file
// size is ever asked for. The template serves std::string and std::pmr::string alike.
template <class String>
Status readInto(int fd, String& out, size_t cap, Error tooBig) {
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastErrno();
        }
        if (n == 0) return {};
        // The cap counts what `out` held on entry, and a piece that would pass it is dropped
        // whole. With a cap of 10000 and an empty `out`, a first piece of 8192 bytes is kept; a
        // second of 8192 would make 16384, so the read fails with 8192 bytes in `out`.
        if (out.size() + static_cast<size_t>(n) > cap) return tooBig;
        TRY(catchOutOfMemory([&] { out.append(buf, static_cast<size_t>(n)); }));
    }
}

}  // namespace

namespace {

// A non-zero result stops nftw, which then returns that same value. Returning the positive errno
// carries the cause out and keeps it apart from the -1 that nftw returns for its own failures.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path) == 0 ? 0 : errno; }

}  // namespace

Status removeTree(const std::string& path) {
    // FTW_DEPTH visits a directory after its contents, since ::remove only takes empty
    // directories. FTW_PHYS reports symbolic links themselves instead of following them out of the
    // tree. 16 limits the descriptors nftw holds open at once.
    int rc = ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (rc < 0) return lastErrno();
    if (rc > 0) return errorFromErrno(rc);
    return {};
}

Status makePath(const std::string& path) {
    if (path.empty()) return Error::E_ENOENT;
    // Makes each prefix that ends before a slash or at the end of the path: "a/b/c" gives "a",
    // "a/b", "a/b/c". Starting at 1 keeps the leading slash of an absolute path from producing an
    // empty prefix.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        std::string prefix = path.substr(0, i);
        // EEXIST is no failure, so a repeated call succeeds, as does one racing with another
        // process that makes the same directories.
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return lastErrno();
    }
    return {};
}

Status readToEnd(int fd, std::string& out, size_t cap, Error tooBig) { return readInto(fd, out, cap, tooBig); }

Status readToEnd(int fd, std::pmr::string& out, size_t cap, Error tooBig) {
    return readInto(fd, out, cap, tooBig);
}

Status writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastErrno();
        }
        // After a short write only the unwritten rest is offered again.
        text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// On success the DIR owns `fd`, and closedir closes both. When fdopendir fails it has not taken
// `fd`, so it is closed here to keep the promise that the caller never has to.
Result<DirListing> DirListing::open(int fd) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        // Saved before ::close, which may overwrite errno.
        const Error e = lastErrno();
        ::close(fd);
        return e;
    }
    return DirListing(dir);
}

DirListing::~DirListing() {
    if (dir_ != nullptr) ::closedir(dir_);
}

Result<const dirent*> DirListing::next() {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it first is what tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(dir_);
    if (e == nullptr && errno != 0) return lastErrno();
    return e;
}

namespace {

// Trusts the type in the listing when there is one and asks the file system only for DT_UNKNOWN.
// AT_SYMLINK_NOFOLLOW keeps a link from being taken for its target. An entry that cannot be
// examined, for example one deleted since it was listed, matches no type.
bool hasType(int dirFd, const dirent* e, unsigned char type, mode_t mode) {
    if (e->d_type == type) return true;
    if (e->d_type != DT_UNKNOWN) return false;
    // Some file systems do not report the type in the listing.
    struct stat st;
    return ::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & S_IFMT) == mode;
}

}  // namespace

bool DirListing::isRegular(const dirent* e) const { return hasType(fd(), e, DT_REG, S_IFREG); }
bool DirListing::isDirectory(const dirent* e) const { return hasType(fd(), e, DT_DIR, S_IFDIR); }

Result<int> createPrivateFile() {
    // Together with O_TMPFILE, O_EXCL means the file can never be given a name later with linkat.
    int fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // Only these errors lead to the named fallback; others, such as EMFILE, are returned as they
    // are.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) return lastErrno();
    // A file system without O_TMPFILE: a fresh name, made exclusively and
    // private, and unlinked at once so a crash cannot leave it behind.
    constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    uint8_t random[10];
    // Fewer bytes than asked for count as failure too, so the name is never built from unset
    // bytes.
    if (::getrandom(random, sizeof random, 0) != sizeof random) return Error::NoRandomBytes;
    char name[] = "/tmp/tmp.XXXXXXXXXX";
    // "/tmp/tmp." is 9 characters long, so the ten X's at positions 9 to 18 are replaced. A random
    // byte of 200 gives 200 % 62 = 14, the letter 'o'.
    for (size_t i = 0; i < sizeof random; ++i) name[9 + i] = kAlphabet[random[i] % 62];
    // O_EXCL makes the open fail with EEXIST if the name is taken, even by a dangling symbolic
    // link. There is no second try with another name.
    fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return lastErrno();
    ::unlink(name);
    return fd;
}

}  // namespace mk
