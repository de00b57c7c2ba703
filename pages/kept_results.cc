// kept_results.cc: the kept folder, the stores' identities, and the files
// of kept results.
#include "pages/kept_results.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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
// A file's head: "kept ", the result's length in 20 digits, " ", the
// SHA-256 of the result in 64 hex digits (both written last, in place),
// " ", the key's length, "\n", then the key and the result.
constexpr std::string_view kMagic = "kept ";
constexpr size_t kLengthDigits = 20;
constexpr size_t kDigestHex = 64;
constexpr size_t kSealStart = kMagic.size();
constexpr size_t kSealBytes = kLengthDigits + 1 + kDigestHex;
constexpr size_t kReadPiece = size_t(256) << 10;
// A result being written lies under ".new-..." until it is renamed into
// place, and its writer holds a lock on it (flock) from a moment after it
// made it until it is named or removed. The lock goes with the writer:
// whichever server or thread dies, the kernel lets go of its locks. So a
// temporary nobody holds, and that nobody wrote to for a while, was left
// by a writer that died, and is removed at start and at every look at the
// folder. The while covers the moment between the file's making and its
// lock, and a filesystem whose locks are not shared between the servers'
// machines: a writer writes on at least every few seconds as git's output
// comes, and one whose run went quiet for longer is cut by its deadline.
constexpr time_t kLeftoverSeconds = 60;
constexpr std::string_view kNewPrefix = ".new-";

const uint64_t gKeptBytes =
    envNumber("MK_KEPT_RESULTS_BYTES", kKeptResultsBytes, 0, UINT64_MAX, "BYTES",
              strCat("the kept results take at most ", kKeptResultsBytes, " bytes"));

}  // namespace

// The folder as it was opened. A view holds it for as long as it reads or
// writes a result, so that a folder removed and made again meanwhile is
// never closed under it.
struct KeptFolder {
    FileDesc fd;
    InodeKey id;
};

namespace {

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

// The folder, made and opened at the first need, and again whenever its
// name no longer names the folder held: an operator may remove it (to free
// the space, say) while servers run, and each of them makes it again at
// its next result instead of keeping nothing until it restarts. Why it
// cannot be had is logged once, until it can again.
struct FolderState {
    std::mutex lock;
    std::shared_ptr<const KeptFolder> current;
    std::string toldOff;
    // Why a result could not be written in the folder that could be opened
    // (read-only, no room, not ours to write): told once, again when it
    // changes, and when a result is kept again.
    std::string toldWrite;
};
FolderState& folderState() {
    static auto* s = new FolderState;  // workers may outlive main's statics
    return *s;
}

std::shared_ptr<const KeptFolder> keptFolder() {
    const int data = process().dataDirHandle.get();
    if (data < 0 || gKeptBytes == 0) return nullptr;
    struct stat st;
    const bool named = ::fstatat(data, kFolder, &st, AT_SYMLINK_NOFOLLOW) == 0;
    const int statErr = errno;
    FolderState& state = folderState();
    std::lock_guard hold(state.lock);
    if (named && state.current && InodeKey::of(st) == state.current->id) return state.current;
    auto off = [&](std::string_view doing, int err) -> std::shared_ptr<const KeptFolder> {
        std::string why = strCat(kFolder, " could not be ", doing, " (", errorName(errorFromErrno(err)), ")");
        if (why != state.toldOff) log::warning("the kept results are off: ", why);
        state.toldOff = std::move(why);
        state.current = nullptr;
        return nullptr;
    };
    if (!named && statErr != ENOENT) return off("looked at", statErr);
    if (named && S_ISLNK(st.st_mode)) {
        // Its open would say ENOTDIR or ELOOP, which names the wrong fault:
        // the folder is ours to make and hold, and a link is not followed,
        // so that an operator's link never takes results somewhere else.
        std::string why = strCat(kFolder, " is a symbolic link (ELOOP), which is not followed: it must be a folder");
        if (why != state.toldOff) log::warning("the kept results are off: ", why);
        state.toldOff = std::move(why);
        state.current = nullptr;
        return nullptr;
    }
    bool made = false;
    if (!named) {
        made = ::mkdirat(data, kFolder, 0700) == 0;
        if (!made && errno != EEXIST) return off("made", errno);
    }
    auto folder = std::make_shared<KeptFolder>();
    folder->fd.reset(::openat(data, kFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!folder->fd.valid()) return off("opened", errno);
    if (::fstat(folder->fd.get(), &st) != 0) return off("looked at", errno);
    folder->id = InodeKey::of(st);
    if (state.current != nullptr || !state.toldOff.empty())
        log::info("kept results: ", kFolder,
                  made                       ? " was gone, and is made again"
                  : state.current != nullptr ? " is another folder than before"
                                             : " can be used again",
                  "; results are kept in it from now on");
    state.toldOff.clear();
    state.current = std::move(folder);
    // Another folder holds other results: its size is not the old one's.
    FolderSize& size = folderSize();
    std::lock_guard holdSize(size.lock);
    size.looked = false;
    size.since = 0;
    return state.current;
}

// A result could not be written in a folder that could be opened: nothing
// is kept, and every view pays git, so the operator is told why, once for
// each reason.
void tellNotWritten(std::string_view step, Error why) {
    std::string text = strCat("a result could not be ", step, " in ", kFolder, " (", errorName(why), ")");
    FolderState& state = folderState();
    std::lock_guard hold(state.lock);
    if (text == state.toldWrite) return;
    log::warning("the kept results are off: ", text, "; views run git each time until a result can be kept");
    state.toldWrite = std::move(text);
}

void tellWritten() {
    FolderState& state = folderState();
    std::lock_guard hold(state.lock);
    if (state.toldWrite.empty()) return;
    state.toldWrite.clear();
    log::info("kept results: ", kFolder, " takes results again; they are kept in it from now on");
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

// Whether `name` still names the file open as `f`: another server may have
// put a whole result in its place since, which is not to be removed.
bool stillNamed(int dir, const std::string& name, const struct stat& f) {
    struct stat now;
    return ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && InodeKey::of(now) == InodeKey::of(f);
}

struct Entry {
    timespec used;
    uint64_t bytes;
    std::string name;
};

// What became of a temporary ".new-..." at a look.
enum class Leftover { Written, Removed, Kept };

// Removes the temporary `name` (found as `st`) when a writer that died left
// it: nobody holds its lock, and it was not written to for a while. One
// being written, or just made, is left.
Leftover clearLeftover(int dir, const char* name, const struct stat& st, time_t now) {
    if (st.st_mtim.tv_sec > now - kLeftoverSeconds) return Leftover::Written;
    FileDesc f(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (f.get() < 0) return Leftover::Kept;
    struct stat held;
    if (::fstat(f.get(), &held) != 0 || InodeKey::of(held) != InodeKey::of(st)) return Leftover::Kept;
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? Leftover::Written : Leftover::Kept;
    // Held now: no writer can take it up again, and the name is checked
    // to still be this file's before it goes.
    if (!stillNamed(dir, name, held)) return Leftover::Kept;
    return ::unlinkat(dir, name, 0) == 0 ? Leftover::Removed : Leftover::Kept;
}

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
    const time_t now = ::time(nullptr);
    while (const dirent* e = ::readdir(list)) {
        const std::string_view name = e->d_name;
        // Results only: names starting with "." are writes under way
        // (".new-..."), which are neither counted nor removed while written.
        const bool underWay = name.starts_with(kNewPrefix);
        if (name.starts_with(".") && !underWay) continue;
        struct stat st;
        if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (underWay) {
            clearLeftover(dir, e->d_name, st, now);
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

// The head a result's file starts with; its seal (the length and the
// digest) all zeros until the result is whole.
std::string head(size_t keyBytes) {
    return strCat(kMagic, std::string(kLengthDigits, '0'), " ", std::string(kDigestHex, '0'), " ", keyBytes, "\n");
}

std::string seal(uint64_t resultBytes, std::string_view digestHex) {
    std::string digits = std::to_string(resultBytes);
    return strCat(std::string(kLengthDigits - digits.size(), '0'), digits, " ", digestHex);
}


// Something other than a regular file in a result's place (a FIFO, a
// device, a link, a folder) is never opened: a FIFO's open would wait for
// a writer that never comes, and hold a worker for good. It is removed so
// that the next whole run is kept there; a folder only when it is empty,
// since what it holds is not ours to judge. What stays is told once.
void clearPlace(int dir, const std::string& name, const struct stat& st) {
    const bool folder = S_ISDIR(st.st_mode);
    if (::unlinkat(dir, name.c_str(), folder ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT) {
        log::warning("kept results: removed the ", folder ? "folder" : "entry that is not a file", " in the place of ",
                     kFolder, "/", name);
        return;
    }
    const Error why = lastErrno();
    static std::mutex lock;
    static auto* told = new std::unordered_set<InodeKey, InodeKeyHash>;  // workers may outlive main's statics
    {
        std::lock_guard hold(lock);
        if (!told->insert(InodeKey::of(st)).second) return;
    }
    log::warning("kept results: ", kFolder, "/", name, " is in a result's place and is not a file; it could not be ",
                 "removed (", errorName(why), "), so that result is not kept");
}

// How a kept file was read.
enum class KeptRead { None, Sent, Changed };

// Reads the result kept under `key` to `out`, checking its digest as it
// goes. A file whose digest differs is removed, and logged.
Result<KeptRead> readKept(const KeptKey& key, Writer& out) {
    if (!key.folder) return KeptRead::None;
    const int dir = key.folder->fd.get();
    struct stat st;
    if (::fstatat(dir, key.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return KeptRead::None;
    if (!S_ISREG(st.st_mode)) {
        clearPlace(dir, key.file, st);
        return KeptRead::None;
    }
    // Never blocking, even if a FIFO took the file's place since the look.
    FileDesc f(::openat(dir, key.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (f.get() < 0) return KeptRead::None;
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return KeptRead::None;
    // The head, and the key after it, as they were written: anything else
    // (a file cut short by a crash, another key of the same digest) is
    // not this result.
    const std::string expected = head(key.text.size());
    const size_t headBytes = expected.size();
    std::string start(headBytes + key.text.size(), '\0');
    if (::pread(f.get(), start.data(), start.size(), 0) != ssize_t(start.size())) return KeptRead::None;
    constexpr size_t sealEnd = kSealStart + kSealBytes;
    if (!start.starts_with(kMagic) || start[kSealStart + kLengthDigits] != ' ' ||
        start.compare(sealEnd, headBytes - sealEnd, expected, sealEnd) != 0)
        return KeptRead::None;
    if (std::string_view(start).substr(headBytes) != key.text) return KeptRead::None;
    const Result<uint64_t> resultBytes = parseDigitsU64(std::string_view(start).substr(kSealStart, kLengthDigits));
    if (!resultBytes || uint64_t(st.st_size) != start.size() + *resultBytes) return KeptRead::None;
    const std::string_view sealed = std::string_view(start).substr(kSealStart + kLengthDigits + 1, kDigestHex);
    Digester digest = TRY(Digester::start(DigestKind::Sha256));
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
        const std::string_view bytes(piece.get(), size_t(n));
        digest.update(bytes);
        TRY(out.write(bytes));
        left -= uint64_t(n);
        at += n;
    }
    const DigestValue got = TRY(digest.finish());
    if (hexLower(got.view()) == sealed) return KeptRead::Sent;
    // Its bytes are not what was kept: whatever changed them, git's own
    // output is made again and kept in its place.
    if (stillNamed(dir, key.file, st)) ::unlinkat(dir, key.file.c_str(), 0);
    log::warning("kept results: ", kFolder, "/", key.file, " no longer holds what was kept (its digest differs); it is ",
                 "removed, and the result made again");
    return KeptRead::Changed;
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

}  // namespace

uint64_t keptResultsBytes() { return gKeptBytes; }

void tidyKeptResults() {
    const std::shared_ptr<const KeptFolder> folder = keptFolder();
    if (!folder) return;
    const int listFd = ::openat(folder->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return;
    DIR* list = ::fdopendir(listFd);
    if (list == nullptr) {
        ::close(listFd);
        return;
    }
    const time_t now = ::time(nullptr);
    size_t removed = 0, left = 0;
    uint64_t removedBytes = 0;
    while (const dirent* e = ::readdir(list)) {
        if (!std::string_view(e->d_name).starts_with(kNewPrefix)) continue;
        struct stat st;
        if (::fstatat(folder->fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (clearLeftover(folder->fd.get(), e->d_name, st, now) == Leftover::Removed) {
            ++removed;
            removedBytes += uint64_t(st.st_size);
        } else {
            ++left;
        }
    }
    ::closedir(list);
    if (removed != 0)
        log::info("kept results: removed ", removed, removed == 1 ? " temporary" : " temporaries", " (",
                  removedBytes, " bytes) that writers which stopped left in ", kFolder);
    if (left != 0)
        log::info("kept results: ", left, left == 1 ? " temporary" : " temporaries", " in ", kFolder,
                  left == 1 ? " is" : " are", " being written, or not yet old enough to be judged left; ",
                  left == 1 ? "it is" : "they are", " looked at again as the folder is");
}

std::optional<KeptKey> keptKey(int repoDir, const git::ObjId& commit, std::string_view form, std::string_view path) {
    std::shared_ptr<const KeptFolder> folder = keptFolder();
    if (!folder) return std::nullopt;
    const std::optional<std::string> store = storeId(repoDir);
    if (!store) return std::nullopt;
    KeptKey key;
    key.text = strCat("store ", *store, "\ncommit ", commit.text(), "\nform ", form, "\nbuild ", buildVersion,
                      "\ngit ", process().gitVersion, "\npath ", path);
    Result<Sha256Digest> name = sha256(key.text);
    if (!name) return std::nullopt;
    key.file = hexLower(*name);
    key.folder = std::move(folder);
    return key;
}

Result<bool> sendKept(const KeptKey& key, Writer& out) { return TRY(readKept(key, out)) == KeptRead::Sent; }

Result<bool> sendKept(const KeptKey& key, ResponseBody& body) {
    const std::optional<std::string_view> held = body.held();
    const bool empty = held && held->empty();
    const KeptRead read = TRY(readKept(key, body));
    if (read != KeptRead::Changed) return read == KeptRead::Sent;
    // Still held: no byte of it has left, and the answer is made again
    // from git as if nothing had been kept.
    if (empty && !body.onWire()) {
        TRY(body.dropHeld());
        return false;
    }
    // Its head and part of it have gone: the answer ends cut, the
    // connection reset, as an answer stopped midway does.
    return Error::E_ECONNRESET;
}

KeepingWriter::KeepingWriter(Writer& inner, const std::optional<KeptKey>& key) : inner_(inner) {
    if (!key || !key->folder) return;
    const int dir = key->folder->fd.get();
    Result<Digester> digest = Digester::start(DigestKind::Sha256);
    if (!digest) return;
    digest_.emplace(std::move(*digest));
    static std::atomic<uint64_t> serial{0};
    temp_ = strCat(kNewPrefix, ::getpid(), "-", serial.fetch_add(1));
    file_ = FileDesc(::openat(dir, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file_.get() < 0) {
        tellNotWritten("made", lastErrno());
        temp_.clear();
        return;
    }
    // Held until it is named or removed: a start or a look finds it taken,
    // and leaves it to its writer (kLeftoverSeconds). A lock refused here
    // leaves only the age to tell it apart, which holds as long as it is
    // written.
    (void)::flock(file_.get(), LOCK_EX | LOCK_NB);
    key_ = &*key;
    const std::string start = head(key->text.size()) + key->text;
    headBytes_ = start.size();
    if (Status wrote = writeAll(file_.get(), start); !wrote) {
        tellNotWritten("written", wrote.error());
        drop();
    }
}

KeepingWriter::~KeepingWriter() { drop(); }

void KeepingWriter::drop() {
    if (!temp_.empty() && key_ != nullptr) ::unlinkat(key_->folder->fd.get(), temp_.c_str(), 0);
    temp_.clear();
    file_.reset();
    key_ = nullptr;
}

Status KeepingWriter::write(std::string_view bytes) {
    TRY(inner_.write(bytes));
    if (key_ == nullptr) return {};
    // Past a result's bound the run goes on, only no longer copied.
    if (bytes_ + bytes.size() > gKeptBytes / 4) {
        drop();
        return {};
    }
    if (Status wrote = writeAll(file_.get(), bytes); !wrote) {
        tellNotWritten("written", wrote.error());
        drop();
        return {};
    }
    digest_->update(bytes);
    bytes_ += bytes.size();
    return {};
}

void KeepingWriter::keep() {
    if (key_ == nullptr) return;
    const int dir = key_->folder->fd.get();
    const Result<DigestValue> digest = digest_->finish();
    if (!digest) {
        drop();
        return;
    }
    // Sealed, then on the disk, then named: a crash at any point leaves
    // either no result or a whole one, never a name over blocks that were
    // not yet written.
    const std::string sealing = seal(bytes_, hexLower(digest->view()));
    if (::pwrite(file_.get(), sealing.data(), sealing.size(), off_t(kSealStart)) != ssize_t(sealing.size()) ||
        ::fsync(file_.get()) != 0) {
        tellNotWritten("put on the disk", lastErrno());
        drop();
        return;
    }
    bool named = ::renameat(dir, temp_.c_str(), dir, key_->file.c_str()) == 0;
    if (!named && (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST)) {
        // A folder in the result's place.
        struct stat st;
        if (::fstatat(dir, key_->file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
            clearPlace(dir, key_->file, st);
            named = ::renameat(dir, temp_.c_str(), dir, key_->file.c_str()) == 0;
        }
    }
    if (!named) {
        // A folder that holds something in the result's place is told
        // by clearPlace; anything else stops every result.
        if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) tellNotWritten("named", lastErrno());
        drop();
        return;
    }
    ::fsync(dir);
    tellWritten();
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
