// files.h: the file-system chores every layer has: making a directory with
// its parents, reading a small file whole without trusting its size, and
// listing a directory.
//
//   TRY(makePath(dir));                      // mkdir -p, each level 0755
//   FileDesc fd(::openat(dirFd, "HEAD", O_RDONLY | O_CLOEXEC));
//   std::string text;
//   TRY(readToEnd(fd.get(), text, 4096));    // FileTooBig past 4096 bytes
//
//   DirListing list = TRY(DirListing::open(dirFd));   // takes dirFd over
//   while (const dirent* e = TRY(list.next())) if (list.isRegular(e)) ...
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <string>

#include "support/error.h"

namespace mk {

// Creates `path` and its missing parents with mode 0755 (before the umask).
// A level that exists already is passed over, whatever it is: the next
// level below a file fails with ENOTDIR.
Status makePath(const std::string& path);

// Removes `path` and all below it (rm -r), never following a symbolic link.
// An error names the first entry that could not be removed.
Status removeTree(const std::string& path);

// Appends what `fd` holds from its position to its end to `out`, reading
// until end of file (EINTR retried), so files that report no size (/proc)
// are read whole too. More than `cap` bytes in `out` is never reached: the
// read stops before the piece that would pass it and fails with `tooBig`,
// `out` keeping what came before. OutOfMemory when `out` cannot grow; read
// errors by their errno name.
Status readToEnd(int fd, std::string& out, size_t cap, Error tooBig = Error::FileTooBig);
Status readToEnd(int fd, std::pmr::string& out, size_t cap, Error tooBig = Error::FileTooBig);

// Writes all of `text` to `fd`, going on after short writes and EINTR;
// other write errors by their errno name.
Status writeAll(int fd, std::string_view text);

// A new empty file, open for reading and writing, that nobody else can
// open: O_TMPFILE under /tmp (no name ever exists), else a fresh
// "/tmp/tmp.XXXXXXXXXX" made with O_EXCL and mode 0600 and unlinked at once,
// so the file never outlives its last descriptor or mapping.
Result<int> createPrivateFile();

// Where a file lives: its device and inode number.
struct InodeKey {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const InodeKey&) const = default;
    static InodeKey of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
};
struct InodeKeyHash {
    size_t operator()(const InodeKey& k) const {
        return std::hash<uint64_t>()(static_cast<uint64_t>(k.dev) * 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(k.ino));
    }
};

// What tells one content of a file from another for the caches that keep
// what they read of it: where it lives, its size and its modification time.
// Tools that rewrite a file by renaming a new one over it (git does, for
// packs and packed-refs) always give a new inode; a cache that keeps the
// file mapped holds its inode, so that no other file can take the number
// while the entry lives.
struct FileIdentity {
    InodeKey where;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
    static FileIdentity of(const struct stat& st) {
        return {InodeKey::of(st), st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
};

// A directory's entries in listing order ("." and ".." included).
class DirListing {
  public:
    // Takes `fd`, an open directory, over: it is closed with the listing,
    // or at once when the listing cannot be made.
    static Result<DirListing> open(int fd);
    DirListing(DirListing&& o) noexcept : dir_(o.dir_) { o.dir_ = nullptr; }
    DirListing& operator=(DirListing&&) = delete;
    DirListing(const DirListing&) = delete;
    ~DirListing();

    // The next entry, valid until the next call; nullptr at the end.
    Result<const dirent*> next();
    // The directory's descriptor, for opening what is listed.
    int fd() const { return ::dirfd(dir_); }
    // Whether an entry is a regular file, or a directory, asking the file
    // system when the listing does not say; a symbolic link is neither.
    bool isRegular(const dirent* e) const;
    bool isDirectory(const dirent* e) const;

  private:
    explicit DirListing(DIR* dir) : dir_(dir) {}
    DIR* dir_;
};

}  // namespace mk
