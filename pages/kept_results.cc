// kept_results.cc: the kept folder, the stores' identities, and the files
// of kept results.
#include "pages/kept_results.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "support/digest.h"
#include "support/encode.h"
#include "support/env_bound.h"
#include "support/files.h"
#include "support/log.h"
#include "support/parse.h"
#include "support/process.h"
#include "support/strings.h"

namespace mk {

namespace {

constexpr const char* kFolder = "kept-results";
constexpr const char* kStoreIdFile = ".store-id";
constexpr size_t kStoreIdHex = 32;
// A file's head: "kept ", the result's length in 20 digits (written last,
// in place), " ", the key's length, "\n", then the key and the result.
constexpr std::string_view kMagic = "kept ";
constexpr size_t kLengthDigits = 20;
constexpr size_t kReadPiece = size_t(256) << 10;
// A result being written lies under ".new-..." until it is renamed into
// place. One older than this was left by a writer that died (a run may take
// minutes under its CPU bound, never an hour), and is removed at the next
// look; a younger one may still be written by another server or thread.
constexpr time_t kOrphanSeconds = 60 * 60;
constexpr std::string_view kNewPrefix = ".new-";

const uint64_t gKeptBytes =
    envNumber("MK_KEPT_RESULTS_BYTES", kKeptResultsBytes, 0, UINT64_MAX, "BYTES",
              strCat("the kept results take at most ", kKeptResultsBytes, " bytes"));

// The folder, opened at the first need and held for the process.
int keptFolder() {
    static const int fd = [] {
        const int data = process().dataDirHandle.get();
        if (data < 0 || gKeptBytes == 0) return -1;
        if (::mkdirat(data, kFolder, 0700) != 0 && errno != EEXIST) {
            log::warning("the kept results are off: ", kFolder, " could not be made (", errorName(lastErrno()), ")");
            return -1;
        }
        const int dir = ::openat(data, kFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (dir < 0) log::warning("the kept results are off: ", kFolder, " could not be opened (", errorName(lastErrno()), ")");
        return dir;
    }();
    return fd;
}

bool isLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The repository's store identity as its file holds it: nullopt when there
// is no file yet; an error when the file is there but names no identity
// (cut short, empty, not hex) or cannot be read.
Result<std::optional<std::string>> readStoreId(int repoDir) {
    FileDesc f(::openat(repoDir, kStoreIdFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (f.get() < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return lastErrno();
    }
    std::string text;
    TRY(readToEnd(f.get(), text, kStoreIdHex + 1, Error::InvalidFormat));
    if (text.size() != kStoreIdHex + 1 || text.back() != '\n') return Error::InvalidFormat;
    text.pop_back();
    if (!isLowerHex(text)) return Error::InvalidFormat;
    return std::optional<std::string>(std::move(text));
}

// A store whose identity file names none keeps no results: making a new
// identity over it could give a store that another server still knows by
// the old one two names, and serving under a guessed one could mix two
// stores' results. The operator is told once per repository, not at every
// view.
void warnUnreadableStoreId(int repoDir, Error why) {
    struct stat st;
    if (::fstat(repoDir, &st) != 0) return;
    static std::mutex lock;
    static auto* warned = new std::unordered_set<InodeKey, InodeKeyHash>;  // workers may outlive main's statics
    {
        std::lock_guard hold(lock);
        if (!warned->insert(InodeKey::of(st)).second) return;
    }
    char path[4096];
    const ssize_t n = ::readlink(strCat("/proc/self/fd/", repoDir).c_str(), path, sizeof path);
    const std::string_view where = n > 0 ? std::string_view(path, size_t(n)) : std::string_view("a repository");
    log::warning("the kept results are off for ", where, ": its ", kStoreIdFile, " names no store (", errorName(why),
                 ")");
}

// The store's identity, made at the first need: written whole under a name
// of its own and linked into place, so that of two servers making it at
// once one wins and both read the winner's.
std::optional<std::string> storeId(int repoDir) {
    Result<std::optional<std::string>> read = readStoreId(repoDir);
    if (!read) {
        warnUnreadableStoreId(repoDir, read.error());
        return std::nullopt;
    }
    if (*read) return std::move(*read);
    std::array<uint8_t, kStoreIdHex / 2> raw;
    if (!fillRandom(raw)) return std::nullopt;
    const std::string made = hexLower(raw) + "\n";
    static std::atomic<uint64_t> serial{0};
    const std::string temp = strCat(kStoreIdFile, ".", ::getpid(), ".", serial.fetch_add(1));
    {
        FileDesc f(::openat(repoDir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (f.get() < 0) return std::nullopt;
        if (!writeAll(f.get(), made)) {
            ::unlinkat(repoDir, temp.c_str(), 0);
            return std::nullopt;
        }
    }
    const bool linked = ::linkat(repoDir, temp.c_str(), repoDir, kStoreIdFile, 0) == 0;
    const int linkErr = errno;
    ::unlinkat(repoDir, temp.c_str(), 0);
    if (!linked && linkErr != EEXIST) return std::nullopt;
    read = readStoreId(repoDir);
    if (!read) {
        warnUnreadableStoreId(repoDir, read.error());
        return std::nullopt;
    }
    return std::move(*read);
}

// What the folder is known to hold: its size at the last look, and what
// this process has kept since. It is looked at again (and the results used
// least lately removed) once that passes the bound, or once this process's
// own results since pass a sixteenth of it.
struct FolderSize {
    std::mutex lock;
    bool looked = false;
    uint64_t atLook = 0;
    uint64_t since = 0;
};
FolderSize& folderSize() {
    static FolderSize s;
    return s;
}

struct Entry {
    timespec used;
    uint64_t bytes;
    std::string name;
};

// Removes the results used least lately until the folder holds at most
// three quarters of the bound: a look costs a stat of every file, so it is
// not paid again at the next result. Returns what the folder then holds.
uint64_t trimFolder(int dir) {
    const int listFd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return 0;
    DIR* list = ::fdopendir(listFd);
    if (list == nullptr) {
        ::close(listFd);
        return 0;
    }
    std::vector<Entry> entries;
    uint64_t total = 0;
    const time_t orphanedBefore = ::time(nullptr) - kOrphanSeconds;
    while (const dirent* e = ::readdir(list)) {
        const std::string_view name = e->d_name;
        // Results only: names starting with "." are writes under way
        // (".new-..."), which are neither counted nor removed while young.
        const bool underWay = name.starts_with(kNewPrefix);
        if (name.starts_with(".") && !underWay) continue;
        struct stat st;
        if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (underWay) {
            if (st.st_mtim.tv_sec < orphanedBefore) ::unlinkat(dir, e->d_name, 0);
            continue;
        }
        total += uint64_t(st.st_size);
        entries.push_back({st.st_mtim, uint64_t(st.st_size), e->d_name});
    }
    ::closedir(list);
    if (total <= gKeptBytes) return total;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec : a.used.tv_nsec < b.used.tv_nsec;
    });
    const uint64_t target = gKeptBytes / 4 * 3;
    size_t removed = 0;
    for (const Entry& e : entries) {
        if (total <= target) break;
        // Another server may have removed it first, or be reading it: its
        // reader keeps the file it opened.
        if (::unlinkat(dir, e.name.c_str(), 0) == 0 || errno == ENOENT) {
            total -= e.bytes;
            ++removed;
        }
    }
    log::info("kept results: removed the ", removed, " used least lately; the folder holds ", total, " bytes");
    return total;
}

void counted(int dir, uint64_t bytes) {
    FolderSize& s = folderSize();
    std::lock_guard hold(s.lock);
    s.since += bytes;
    if (s.looked && s.atLook + s.since <= gKeptBytes && s.since <= gKeptBytes / 16) return;
    s.atLook = trimFolder(dir);
    s.since = 0;
    s.looked = true;
}

std::string head(uint64_t resultBytes, size_t keyBytes) {
    std::string digits = std::to_string(resultBytes);
    return strCat(kMagic, std::string(kLengthDigits - digits.size(), '0'), digits, " ", keyBytes, "\n");
}

}  // namespace

uint64_t keptResultsBytes() { return gKeptBytes; }

std::optional<KeptKey> keptKey(int repoDir, const git::ObjId& commit, std::string_view form, std::string_view path) {
    if (keptFolder() < 0) return std::nullopt;
    const std::optional<std::string> store = storeId(repoDir);
    if (!store) return std::nullopt;
    KeptKey key;
    key.text = strCat("store ", *store, "\ncommit ", commit.text(), "\nform ", form, "\nbuild ", buildVersion,
                      "\ngit ", process().gitVersion, "\npath ", path);
    Result<Sha256Digest> name = sha256(key.text);
    if (!name) return std::nullopt;
    key.file = hexLower(*name);
    return key;
}

Result<bool> sendKept(const KeptKey& key, Writer& out) {
    const int dir = keptFolder();
    if (dir < 0) return false;
    FileDesc f(::openat(dir, key.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (f.get() < 0) return false;
    struct stat st;
    if (::fstat(f.get(), &st) != 0) return false;
    // The head, and the key after it, as they were written: anything else
    // (a file cut short by a crash, another key of the same digest) is
    // not this result.
    const std::string expected = head(0, key.text.size());
    const size_t headBytes = expected.size();
    std::string start(headBytes + key.text.size(), '\0');
    if (::pread(f.get(), start.data(), start.size(), 0) != ssize_t(start.size())) return false;
    const size_t digitsEnd = kMagic.size() + kLengthDigits;
    if (!start.starts_with(kMagic) || start.compare(digitsEnd, headBytes - digitsEnd, expected, digitsEnd) != 0)
        return false;
    if (std::string_view(start).substr(headBytes) != key.text) return false;
    const Result<uint64_t> resultBytes = parseDigitsU64(std::string_view(start).substr(kMagic.size(), kLengthDigits));
    if (!resultBytes || uint64_t(st.st_size) != start.size() + *resultBytes) return false;
    // Used now: the least lately used go first.
    ::futimens(f.get(), nullptr);
    std::unique_ptr<char[]> piece(new (std::nothrow) char[kReadPiece]);
    if (!piece) return Error::OutOfMemory;
    uint64_t left = *resultBytes;
    off_t at = off_t(start.size());
    while (left > 0) {
        const ssize_t n = ::pread(f.get(), piece.get(), std::min<uint64_t>(left, kReadPiece), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return lastErrno();
        if (n == 0) return Error::Unexpected;
        TRY(out.write(std::string_view(piece.get(), size_t(n))));
        left -= uint64_t(n);
        at += n;
    }
    return true;
}

KeepingWriter::KeepingWriter(Writer& inner, const std::optional<KeptKey>& key) : inner_(inner) {
    if (!key) return;
    const int dir = keptFolder();
    if (dir < 0) return;
    static std::atomic<uint64_t> serial{0};
    temp_ = strCat(kNewPrefix, ::getpid(), "-", serial.fetch_add(1));
    file_ = FileDesc(::openat(dir, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file_.get() < 0) {
        temp_.clear();
        return;
    }
    const std::string start = head(0, key->text.size()) + key->text;
    headBytes_ = start.size();
    if (!writeAll(file_.get(), start)) {
        drop();
        return;
    }
    key_ = &*key;
}

KeepingWriter::~KeepingWriter() { drop(); }

void KeepingWriter::drop() {
    if (!temp_.empty()) ::unlinkat(keptFolder(), temp_.c_str(), 0);
    temp_.clear();
    file_.reset();
    key_ = nullptr;
}

Status KeepingWriter::write(std::string_view bytes) {
    TRY(inner_.write(bytes));
    if (key_ == nullptr) return {};
    // Past a result's bound the run goes on, only no longer copied.
    if (bytes_ + bytes.size() > gKeptBytes / 4 || !writeAll(file_.get(), bytes)) {
        drop();
        return {};
    }
    bytes_ += bytes.size();
    return {};
}

void KeepingWriter::keep() {
    if (key_ == nullptr) return;
    const int dir = keptFolder();
    const std::string length = head(bytes_, 0).substr(kMagic.size(), kLengthDigits);
    if (::pwrite(file_.get(), length.data(), length.size(), off_t(kMagic.size())) != ssize_t(length.size()) ||
        ::renameat(dir, temp_.c_str(), dir, key_->file.c_str()) != 0) {
        drop();
        return;
    }
    temp_.clear();
    file_.reset();
    key_ = nullptr;
    counted(dir, headBytes_ + bytes_);
}

void keepResult(const std::optional<KeptKey>& key, std::string_view result) {
    class Nowhere final : public Writer {
        Status write(std::string_view) override { return {}; }
    } nowhere;
    KeepingWriter copy(nowhere, key);
    if (copy.write(result)) copy.keep();
}

}  // namespace mk
