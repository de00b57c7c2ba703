// refs.cc: HEAD, branches and tags from loose ref files and packed-refs;
// the .mailmap; the lookup of a ref name.
#include "repo/refs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "repo/parts.h"
#include "support/costly.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/log.h"
#include "support/memory.h"
#include "support/parse.h"
#include "tracing/trace.h"

namespace mk::git {

namespace {

// HEAD and a loose ref are a line; anything longer is not one we wrote.
constexpr size_t kMaxRefFile = 1024;
constexpr size_t kMaxPackedRefs = 1u << 30;
// Ref names are paths; git keeps them far below this.
constexpr size_t kMaxRefName = 4095;
// Sub-directories of refs/heads and refs/tags, each holding a descriptor
// while the walk is below it.
constexpr int kMaxRefDepth = 64;

// packed-refs, mapped once per change of the file. A repository with
// thousands of refs has a packed-refs of hundreds of kilobytes, which every
// page naming a ref used to read again. Kept per repository directory (by
// its device and inode) with the identity of the file it mapped: git
// rewrites packed-refs by renaming a new file over it, so a change is a new
// inode, and the mapping holds the old inode so that its number cannot come
// back for another file while it is cached.
struct PackedRefsFile {
    FileIdentity identity;
    Mapping text;
    // Parsed once per mapping, pointing into `text`. `refs`: the good ref
    // lines up to the first empty line, in file order, each with the peeled
    // id of a "^" line right after it. `byName`: the id text of the first
    // line naming each ref, as HEAD is resolved.
    struct Entry {
        std::string_view name;
        ObjId id;
        std::optional<ObjId> peeled;
    };
    std::vector<Entry> refs;
    std::unordered_map<std::string_view, std::string_view> byName;
    // The lines of the listing git would die on ("unexpected line"): no id
    // and name, a "^" line with no id or after no ref. Counted, never
    // copied anywhere: the file may be anything a link names.
    size_t badLines = 0;
};

// An id as git reads one, 40 hex digits of either case, kept in lower case.
std::optional<ObjId> objIdOfEitherCase(std::string_view text) {
    if (text.size() != 40) return std::nullopt;
    char lower[40];
    for (size_t i = 0; i < 40; ++i) lower[i] = text[i] >= 'A' && text[i] <= 'F' ? char(text[i] - 'A' + 'a') : text[i];
    return ObjId::fromHex(std::string_view(lower, 40));
}

// A ref name and its id: "<40 hex> <name>" with exactly one space.
std::optional<std::pair<std::string_view, std::string_view>> nameAndIdText(std::string_view line) {
    if (line.empty() || line[0] == '#' || line[0] == '^') return std::nullopt;
    size_t space = line.find(' ');
    if (space == std::string_view::npos || line.find(' ', space + 1) != std::string_view::npos) return std::nullopt;
    return std::pair(line.substr(space + 1), line.substr(0, space));
}

Status parsePackedRefs(PackedRefsFile& file) {
    std::string_view all = file.text.text();
    bool listing = true;  // before the first empty line
    bool lastWasRef = false;    // the line before is a ref listed
    bool afterRefLine = false;  // the line before has an id and a name, listed or not
    size_t at = 0;
    for (unsigned lines = 0; at < all.size(); ++lines) {
        // Tens of thousands of refs are a long parse, which a page asks
        // a place for once it is past a cheap page's CPU, as at an object
        // lookup. A refused parse is not kept: the next request parses
        // the file again.
        if (lines % 256 == 0) TRY(costlyCheckpoint());
        size_t nl = all.find('\n', at);
        std::string_view line = all.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        at = nl == std::string_view::npos ? all.size() : nl + 1;
        if (auto named = nameAndIdText(line)) file.byName.emplace(named->first, named->second);
        if (!listing) continue;
        if (line.empty()) {
            listing = false;
            continue;
        }
        if (line[0] == '#') {
            lastWasRef = false;
            afterRefLine = false;
            continue;
        }
        if (line[0] == '^') {
            std::optional<ObjId> peeled = objIdOfEitherCase(line.substr(1));
            if (!peeled || !afterRefLine) ++file.badLines;
            else if (lastWasRef) file.refs.back().peeled = *peeled;
            lastWasRef = false;
            afterRefLine = false;
            continue;
        }
        lastWasRef = false;
        auto id = line.size() > 41 && line[40] == ' ' ? objIdOfEitherCase(line.substr(0, 40)) : std::nullopt;
        afterRefLine = id.has_value();
        if (!id) {
            ++file.badLines;
            continue;
        }
        const std::string_view name = line.substr(41);
        // git lists no such ref, nor the "^" line after it, and says
        // nothing of it.
        if (!isRefNameValid(name)) continue;
        file.refs.push_back(PackedRefsFile::Entry{name, *id, std::nullopt});
        lastWasRef = true;
    }
    return {};
}

struct PackedRefsCache {
    // Past this many repositories the cache starts again from empty.
    static constexpr size_t kMaxRepositories = 4096;
    std::mutex lock;
    std::unordered_map<InodeKey, std::shared_ptr<const PackedRefsFile>, InodeKeyHash> byRepo;
};

PackedRefsCache& packedRefsCache() {
    static PackedRefsCache* cache = new PackedRefsCache;  // never destroyed: workers may outlive main's statics
    return *cache;
}

// The repository's packed-refs as parsed, bad lines and all, or null when
// it has none.
Result<std::shared_ptr<const PackedRefsFile>> packedRefsFile(int dirFd) {
    struct stat dirSt, st;
    if (::fstat(dirFd, &dirSt) != 0) return lastErrno();
    if (::fstatat(dirFd, "packed-refs", &st, 0) != 0) {
        if (errno != ENOENT) return lastErrno();
        // A link to nothing hides refs, and is no file of none (readRefFile).
        if (partIsDanglingLink(dirFd, "packed-refs")) return Error::E_ENOENT;
        return std::shared_ptr<const PackedRefsFile>();
    }
    PackedRefsCache& cache = packedRefsCache();
    const InodeKey key = InodeKey::of(dirSt);
    {
        // An empty file is not mapped, so nothing holds its inode number.
        std::lock_guard<std::mutex> hold(cache.lock);
        if (auto it = cache.byRepo.find(key); it != cache.byRepo.end() && S_ISREG(st.st_mode) && st.st_size > 0 &&
                                              it->second->identity == FileIdentity::of(st))
            return it->second;
    }
    Result<std::optional<FileDesc>> opened = openPartIfThere(dirFd, "packed-refs", PartKind::File);
    if (!opened) return opened.error();
    if (!*opened) return std::shared_ptr<const PackedRefsFile>();
    const FileDesc& fd = **opened;
    if (::fstat(fd.get(), &st) != 0) return lastErrno();
    if (static_cast<uint64_t>(st.st_size) > kMaxPackedRefs) return Error::FileTooBig;
    return catchOutOfMemory([&]() -> Result<std::shared_ptr<const PackedRefsFile>> {
        auto file = std::make_shared<PackedRefsFile>();
        file->identity = FileIdentity::of(st);
        file->text = TRY(mapFileReadOnly(fd.get()));
        TRY(parsePackedRefs(*file));
        std::lock_guard<std::mutex> hold(cache.lock);
        if (cache.byRepo.size() >= PackedRefsCache::kMaxRepositories) cache.byRepo.clear();
        cache.byRepo[key] = file;
        return std::shared_ptr<const PackedRefsFile>(std::move(file));
    });
}

// The repository's packed-refs, or null when it has none. One with lines
// git dies on is read by git as no refs at all, never as the refs of its
// good lines: InvalidFormat, for the folder's look (refContentFault) to
// name.
Result<std::shared_ptr<const PackedRefsFile>> packedRefs(int dirFd) {
    std::shared_ptr<const PackedRefsFile> file = TRY(packedRefsFile(dirFd));
    if (file && file->badLines > 0) return Error::InvalidFormat;
    return file;
}

// HEAD and loose ref files, kept by repository and path with the identity
// of the file read (git replaces them by renaming a new file over the old,
// which gives a new inode, a new time or a new size), so that a page costs
// a stat of each rather than an open and a read. A file changed within
// kSettleNs of being read is not kept: a second change in the same tick of
// the file system's clock could give a new file the freed inode number, the
// size and the time of the old one.
struct RefFileCache {
    static constexpr size_t kMaxEntries = 16384;
    static constexpr int64_t kSettleNs = 1000000000;
    struct Key {
        InodeKey repo;
        std::string path;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const {
            return InodeKeyHash()(k.repo) ^ std::hash<std::string_view>()(k.path) * 31;
        }
    };
    struct Entry {
        FileIdentity identity;
        // The file's mode when it was read: a text kept stands only while
        // the server may read the file as it did then (a chmod that takes
        // its rights away moves neither its size nor its time).
        mode_t mode = 0;
        std::string text;
    };
    std::mutex lock;
    std::unordered_map<Key, Entry, KeyHash> files;
};

RefFileCache& refFileCache() {
    static RefFileCache* cache = new RefFileCache;  // never destroyed: workers may outlive main's statics
    return *cache;
}

int64_t realtimeNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The ref a symbolic link at `path` stands for, as git reads one (its
// core.preferSymlinkRefs form): a link whose text is a ref name below
// "refs/" is that ref, whether or not a file of that name exists. Any other
// link is followed as git follows it, to what it names.
std::optional<std::string_view> symlinkRef(int dirFd, const char* path, std::span<char> buf) {
    const ssize_t n = ::readlinkat(dirFd, path, buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
    const std::string_view text(buf.data(), static_cast<size_t>(n));
    if (!text.starts_with("refs/") || !isSafeRefPath(text) || !isRefNameValid(text)) return std::nullopt;
    return text;
}

// readSmallFile through the cache, for HEAD and loose refs. None when the
// file is not there; ENOENT when a symbolic link to nothing is; a link
// naming a ref reads as "ref: " and that name, as git writes the same in a
// file. Anything but a file is refused by its kind (EISDIR, ENODEV) before
// it is opened: a FIFO would hold the worker.
Result<std::optional<std::pmr::string>> readRefFile(int dirFd, const char* path, std::pmr::memory_resource* r) {
    using Out = std::optional<std::pmr::string>;
    struct stat dirSt, st;
    if (::fstat(dirFd, &dirSt) != 0) return lastErrno();
    if (::fstatat(dirFd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Out{};
        return lastErrno();
    }
    if (S_ISLNK(st.st_mode)) {
        std::array<char, kMaxRefName + 1> buf;
        if (std::optional<std::string_view> named = symlinkRef(dirFd, path, buf)) {
            return catchOutOfMemory([&]() -> Result<Out> {
                std::pmr::string out("ref: ", r);
                out.append(*named);
                return Out(std::move(out));
            });
        }
        // A symbolic link to nothing (a volume not mounted yet) is a ref
        // that cannot be read, never one that is not there: a HEAD taken
        // for none would show the repository empty, and every server would
        // store it as moved.
        if (::fstatat(dirFd, path, &st, 0) != 0) return lastErrno();
    }
    if (S_ISDIR(st.st_mode)) return Error::E_EISDIR;
    if (!S_ISREG(st.st_mode)) return Error::E_ENODEV;
    RefFileCache& cache = refFileCache();
    return catchOutOfMemory([&]() -> Result<Out> {
        RefFileCache::Key key{InodeKey::of(dirSt), path};
        {
            std::lock_guard<std::mutex> hold(cache.lock);
            if (auto it = cache.files.find(key); it != cache.files.end() && it->second.identity == FileIdentity::of(st) &&
                it->second.mode == st.st_mode)
                return Out(std::pmr::string(it->second.text, r));
        }
        Result<std::optional<FileDesc>> opened = openPartIfThere(dirFd, path, PartKind::File);
        if (!opened) return opened.error();
        if (!*opened) return Out{};
        const FileDesc& fd = **opened;
        const int64_t readAt = realtimeNs();
        if (::fstat(fd.get(), &st) != 0) return lastErrno();
        std::pmr::string out(r);
        TRY(readToEnd(fd.get(), out, kMaxRefFile));
        const FileIdentity identity = FileIdentity::of(st);
        if (readAt - identity.mtimeNs >= RefFileCache::kSettleNs) {
            std::lock_guard<std::mutex> hold(cache.lock);
            if (cache.files.size() >= RefFileCache::kMaxEntries) cache.files.clear();
            cache.files.insert_or_assign(std::move(key), RefFileCache::Entry{identity, st.st_mode, std::string(out)});
        }
        return Out(std::move(out));
    });
}

// What a HEAD or loose ref file says, as git reads it: "ref:" and the name
// of another ref, white space around the name passed over; or an object id
// of 40 hex digits of either case, followed by nothing or white space.
struct RefContent {
    std::string_view symref;  // empty for an id
    std::optional<ObjId> id;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// None when the text is neither: a file git reads as no ref at all.
std::optional<RefContent> parseRefContent(std::string_view text) {
    if (text.starts_with("ref:")) {
        text.remove_prefix(4);
        while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
        while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
        if (text.empty()) return std::nullopt;
        return RefContent{text, std::nullopt};
    }
    if (text.size() > 40 && !isSpace(text[40])) return std::nullopt;
    std::optional<ObjId> id = objIdOfEitherCase(text.substr(0, std::min<size_t>(text.size(), 40)));
    if (!id) return std::nullopt;
    return RefContent{{}, id};
}

// git follows a symbolic ref through at most this many others.
constexpr int kMaxSymrefDepth = 5;

// Where the reading of HEAD stopped: the id, none (a branch unborn), or the
// part whose content git cannot read (`bad`, a path below the folder).
struct HeadRead {
    std::optional<ObjId> id;
    std::pmr::string bad;
};

Result<HeadRead> readHead(int dirFd, std::pmr::memory_resource* r) {
    HeadRead out{std::nullopt, std::pmr::string(r)};
    auto text = TRY(readRefFile(dirFd, "HEAD", r));
    if (!text) return out;
    std::pmr::string path("HEAD", r);
    for (int depth = 0;; ++depth) {
        std::optional<RefContent> content = parseRefContent(*text);
        // A file of neither, or a HEAD naming something outside "refs/"
        // (git takes the folder for no repository at all), is a part git
        // cannot read: never a HEAD that names nothing.
        if (!content || (depth == 0 && content->symref.size() > 0 && !content->symref.starts_with("refs/"))) {
            out.bad = std::move(path);
            return out;
        }
        if (content->id) {
            out.id = content->id;
            return out;
        }
        // A name git refuses (a lock file, "..") or a chain too long
        // resolves to nothing for git, as an unborn branch does; a name
        // outside "refs/" never reaches a file path.
        if (!isSafeRefPath(content->symref) || !isRefNameValid(content->symref) || depth >= kMaxSymrefDepth)
            return out;
        TRY(catchOutOfMemory([&] { path.assign(content->symref); }));
        Result<std::optional<std::pmr::string>> loose = readRefFile(dirFd, path.c_str(), r);
        if (!loose) {
            // A loose ref of the wrong kind, or refused, is that part's
            // fault, for the folder's look to name as it names HEAD's.
            switch (loose.error()) {
                case Error::E_ENODEV:
                case Error::E_EISDIR:
                case Error::E_ENOENT:
                case Error::E_EACCES:
                case Error::E_EPERM:
                case Error::E_EIO:
                    out.bad = std::move(path);
                    return out;
                default: return loose.error();
            }
        }
        text = std::move(*loose);
        if (text) continue;
        Result<std::shared_ptr<const PackedRefsFile>> packed = packedRefs(dirFd);
        if (!packed && packed.error() == Error::InvalidFormat) {
            TRY(catchOutOfMemory([&] { out.bad.assign("packed-refs"); }));
            return out;
        }
        if (!packed) return packed.error();
        if (!*packed) return out;
        auto it = (*packed)->byName.find(path);
        if (it != (*packed)->byName.end()) out.id = objIdOfEitherCase(it->second);
        return out;
    }
}

// Mailmaps by the HEAD commit they were read from.
struct MailmapCache {
    static constexpr size_t kMaxEntries = 1024;
    std::mutex lock;
    std::unordered_map<ObjId, std::shared_ptr<const Mailmap>, ObjIdHash> byHead;
};

MailmapCache& mailmapCache() {
    static MailmapCache* cache = new MailmapCache;  // never destroyed, as above
    return *cache;
}

std::string_view trimNewlines(std::string_view s) {
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
}

// One "/"-separated piece of a ref name that git would never list: its
// lock and temporary files, and what no ref name holds.
bool isRefComponentValid(std::string_view c) {
    return !c.empty() && c.front() != '.' && !c.ends_with(".lock");
}

// git's ref name rules but the one that wants a "/": so that a name below a
// valid prefix ending in "/" (a loose ref's path below "refs/heads/") is
// checked as the whole would be, without joining them.
bool isRefPathValid(std::string_view name) {
    if (name.ends_with('.')) return false;
    if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) return false;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) return false;
        switch (c) {
            case ' ': case '~': case '^': case ':': case '?': case '*': case '[': case '\\': return false;
            default: break;
        }
    }
    for (size_t start = 0;;) {
        const size_t slash = name.find('/', start);
        if (!isRefComponentValid(name.substr(start, slash == std::string_view::npos ? slash : slash - start)))
            return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

// With a "/" in it, the name is not "@" either.
bool isRefNameValid(std::string_view name) {
    return name.find('/') != std::string_view::npos && isRefPathValid(name);
}

bool isSafeRefPath(std::string_view name) {
    if (name.size() > kMaxRefName || !name.starts_with("refs/") || name.size() == 5) return false;
    if (name.find("..") != std::string_view::npos) return false;
    if (name.find('\0') != std::string_view::npos) return false;
    return true;
}

bool isSymlinkRef(int dirFd, const char* path) {
    std::array<char, kMaxRefName + 1> buf;
    return symlinkRef(dirFd, path, buf).has_value();
}

Result<std::optional<ObjId>> getHEAD(std::pmr::memory_resource* resource, int dirFd) {
    SpanScope span(MK_HERE);
    HeadRead head = TRY(readHead(dirFd, resource));
    if (!head.bad.empty()) return Error::InvalidFormat;
    return head.id;
}

Result<std::optional<RefContentFault>> refContentFault(int dirFd) {
    using Out = std::optional<RefContentFault>;
    std::pmr::unsynchronized_pool_resource mem;
    Result<HeadRead> head = readHead(dirFd, &mem);
    if (head && !head->bad.empty()) {
        RefContentFault fault{std::string(head->bad), 0};
        if (fault.part == "packed-refs") {
            std::shared_ptr<const PackedRefsFile> packed = TRY(packedRefsFile(dirFd));
            if (packed) fault.badLines = packed->badLines;
        }
        return Out(std::move(fault));
    }
    // packed-refs is read whole by every listing of branches and tags,
    // whatever HEAD names.
    Result<std::shared_ptr<const PackedRefsFile>> packed = packedRefsFile(dirFd);
    if (packed && *packed && (*packed)->badLines > 0) return Out(RefContentFault{"packed-refs", (*packed)->badLines});
    if (!head) return head.error();
    return Out{};
}

std::optional<std::string> looseRefOfBadContent(int dirFd) {
    // Bounds of the look: it runs only after a listing failed on such a
    // file, and a folder of a hundred thousand refs is not read whole for
    // it.
    constexpr size_t kMaxLooked = 4096;
    size_t looked = 0;
    struct Walk {
        size_t& looked;
        std::optional<std::string> in(int at, const std::string& path, int depth) {
            Result<FileDesc> fd = openPart(at, path.c_str(), PartKind::Folder);
            if (!fd) return std::nullopt;
            Result<DirListing> listing = DirListing::open(fd->release());
            if (!listing) return std::nullopt;
            while (looked < kMaxLooked) {
                Result<const dirent*> e = listing->next();
                if (!e || *e == nullptr) return std::nullopt;
                ++looked;
                const std::string_view name((*e)->d_name);
                if (!isRefComponentValid(name)) continue;
                const std::string below = path + "/" + std::string(name);
                if (listing->isDirectory(*e)) {
                    if (depth >= kMaxRefDepth) continue;
                    if (auto bad = in(at, below, depth + 1)) return bad;
                    continue;
                }
                if (!listing->isRegular(*e) || !isRefPathValid(below)) continue;
                Result<FileDesc> file = openPart(at, below.c_str(), PartKind::File, PartLink::Refuse);
                if (!file) continue;
                char buf[40];
                const ssize_t n = ::pread(file->get(), buf, sizeof buf, 0);
                if (n < 0) continue;
                const std::string_view text(buf, static_cast<size_t>(n));
                if (text.size() < sizeof buf && !text.starts_with("ref: ")) return below;
            }
            return std::nullopt;
        }
    } walk{looked};
    for (const char* folder : {"refs/heads", "refs/tags"})
        if (auto bad = walk.in(dirFd, folder, 0)) return bad;
    return std::nullopt;
}

// ---- branch and tag lists ----

namespace {

// Insertion-ordered: a later entry of the same label replaces the pair in
// place.
class RefList {
  public:
    explicit RefList(std::pmr::memory_resource* r) : r_(r), refs_(r), byLabel_(r) {}

    Status put(std::string_view label, const ObjId& id) {
        TRY(catchOutOfMemory([&]() -> Status {
            std::pmr::string key(label, r_);
            if (auto it = byLabel_.find(key); it != byLabel_.end()) {
                Ref& ref = refs_[it->second];
                ref.id = id;
                ref.peeled.reset();
                last_ = it->second;
                return {};
            }
            refs_.push_back(Ref{std::pmr::string(label, r_), id, std::nullopt});
            byLabel_.emplace(std::move(key), refs_.size() - 1);
            last_ = refs_.size() - 1;
            return {};
        }));
        return {};
    }
    Ref& last() { return refs_[last_]; }
    std::pmr::vector<Ref> take() { return std::move(refs_); }

    // Loose ref files passed over for holding no id: counted, and told
    // once a listing with the first of them, never each on its own line.
    size_t noIds = 0;
    std::string firstNoId;

  private:
    std::pmr::memory_resource* r_;
    std::pmr::vector<Ref> refs_;
    std::pmr::unordered_map<std::pmr::string, size_t> byLabel_;
    size_t last_ = 0;
};

Status addPackedRefs(int dirFd, std::string_view prefix, RefList& list) {
    SpanScope span(MK_HERE);
    auto packed = TRY(packedRefs(dirFd));
    if (!packed) return {};
    unsigned seen = 0;
    for (const PackedRefsFile::Entry& e : packed->refs) {
        // Each ref listed is a name copied and hashed: tens of thousands
        // of them ask for a place as the parse does.
        if (seen++ % 256 == 0) TRY(costlyCheckpoint());
        if (!e.name.starts_with(prefix)) continue;
        TRY(list.put(e.name.substr(prefix.size()), e.id));
        if (e.peeled) list.last().peeled = *e.peeled;
    }
    return {};
}

// Walks one directory of loose refs, depth first in listing order; `label`
// is its path below "refs/heads" or "refs/tags". `fd` is consumed.
Status addDirRefs(int fd, std::pmr::string& label, RefList& list, int depth) {
    SpanScope span(MK_HERE);
    DirListing listing = TRY(DirListing::open(fd));
    const size_t base = label.size();
    while (const dirent* e = TRY(listing.next())) {
        // A push can leave tens of thousands of loose refs, each a file
        // opened and read before any object is: a page listing them is
        // caught by what it spent, as at an object lookup.
        TRY(costlyCheckpoint());
        std::string_view name(e->d_name);
        // git's lock and temporary files, files or folders alike: "main.lock"
        // stands beside "main" at every update, empty at first, and stays
        // when git is killed meanwhile. They are no refs, and say so
        // nowhere.
        if (!isRefComponentValid(name)) continue;
        label.resize(base);
        if (base > 0) label.push_back('/');
        label.append(name);
        if (listing.isDirectory(e)) {
            if (depth >= kMaxRefDepth) {
                log::warning("refs: skipping '", label, "': nested too deep");
                continue;
            }
            FileDesc sub = TRY(openPart(listing.fd(), e->d_name, PartKind::Folder, PartLink::Refuse));
            TRY(addDirRefs(sub.release(), label, list, depth + 1));
            continue;
        }
        if (!listing.isRegular(e)) continue;
        if (!isRefPathValid(label)) {
            log::warning("refs: skipping '", label, "': not a ref name git takes");
            continue;
        }
        // Listed as a file, it may be a FIFO by the time it is opened.
        FileDesc file = TRY(openPart(listing.fd(), e->d_name, PartKind::File, PartLink::Refuse));
        char buf[40];
        size_t got = 0;
        while (got < sizeof buf) {
            ssize_t n = ::read(file.get(), buf + got, sizeof buf - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                return lastErrno();
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        // A symbolic ref ("ref: refs/heads/main", which `git symbolic-ref`
        // writes) names no object of its own: it is passed over like any
        // other file that holds no id, never the end of every page.
        std::string_view text(buf, got);
        bool symbolic = text.starts_with("ref: ");
        if (got < sizeof buf && !symbolic) return Error::EndOfStream;
        auto id = symbolic ? std::nullopt : ObjId::fromHex(text);
        if (symbolic) {
            log::warning("refs: skipping '", label, "': a symbolic ref");
            continue;
        }
        if (!id) {
            if (list.noIds++ == 0) TRY(catchOutOfMemory([&] { list.firstNoId.assign(label); }));
            continue;
        }
        TRY(list.put(label, *id));
    }
    return {};
}

Result<std::pmr::vector<Ref>> getRefs(GitRepo& repo, std::pmr::memory_resource* resource, std::string_view prefix,
                                      const char* dirName) {
    SpanScope span(MK_HERE);
    RefList list(resource);
    TRY(addPackedRefs(repo.dir(), prefix, list));
    // git removes empty ref directories, and a fresh clone may have every
    // ref packed.
    std::optional<FileDesc> fd = TRY(openPartIfThere(repo.dir(), dirName, PartKind::Folder));
    if (!fd) return list.take();
    std::pmr::string label(resource);
    TRY(addDirRefs(fd->release(), label, list, 0));
    if (list.noIds > 0)
        log::warning("refs: passing over ", list.noIds, list.noIds == 1 ? " file" : " files", " below ", dirName,
                     " that hold no object id, the first '", list.firstNoId, "'");
    return list.take();
}

}  // namespace

Result<std::pmr::vector<Ref>> getHeads(GitRepo& repo, std::pmr::memory_resource* resource) {
    SpanScope span(MK_HERE);
    auto refs = TRY(getRefs(repo, resource, "refs/heads/", "refs/heads"));
    for (Ref& r : refs) r.peeled = r.id;
    return refs;
}

Result<std::pmr::vector<Ref>> getTags(GitRepo& repo, std::pmr::memory_resource* resource) {
    SpanScope span(MK_HERE);
    return getRefs(repo, resource, "refs/tags/", "refs/tags");
}

std::optional<std::string_view> branchForUnbornHead(std::span<const Ref> heads) {
    for (std::string_view preferred : {"main", "master"})
        for (const Ref& r : heads)
            if (r.label == preferred) return std::string_view(r.label);
    if (heads.size() == 1) return std::string_view(heads.front().label);
    return std::nullopt;
}

Result<std::optional<std::string_view>> headToAdopt(GitRepo& repo, std::pmr::memory_resource* resource) {
    using Out = std::optional<std::string_view>;
    SpanScope span(MK_HERE);
    auto head = TRY(readRefFile(repo.dir(), "HEAD", resource));
    if (!head) return Out{};
    std::string_view text = trimNewlines(*head);
    constexpr std::string_view kBranch = "ref: refs/heads/";
    if (!text.starts_with(kBranch)) return Out{};
    const std::string_view named = text.substr(kBranch.size());
    auto heads = TRY(getHeads(repo, resource));
    for (const Ref& r : heads)
        if (r.label == named) return Out{};
    std::optional<std::string_view> choice = branchForUnbornHead(heads);
    if (!choice) return Out{};
    // The list goes when this returns; the label lives on in `resource`.
    auto* copy = static_cast<char*>(tryAllocate(*resource, choice->size() + 1, 1));
    if (copy == nullptr) return Error::OutOfMemory;
    std::memcpy(copy, choice->data(), choice->size());
    return Out(std::string_view(copy, choice->size()));
}

// ---- ref lookup ----

Result<std::optional<ResolvedRef>> lookupRef(GitRepo& repo, std::string_view name) {
    using Out = std::optional<ResolvedRef>;
    if (name.size() == 40) {
        // Only ever an id. Upper-case digits name nothing we store.
        auto id = ObjId::fromHex(name);
        if (!id) return Out{};
        const Commit* c = TRY(repo.getCommit(*id, true));
        if (c == nullptr) return Out{};
        return Out(ResolvedRef{*id, c});
    }
    auto heads = TRY(getHeads(repo, repo.resource()));
    for (const Ref& r : heads) {
        if (r.label != name) continue;
        const Commit* c = TRY(repo.getCommit(r.id, true));
        if (c == nullptr) return Error::HeadNotCommit;
        return Out(ResolvedRef{r.id, c});
    }
    auto tags = TRY(getTags(repo, repo.resource()));
    for (const Ref& r : tags) {
        if (r.label != name) continue;
        auto obj = TRY(repo.getObject(r.id, true));
        if (!obj) return Error::MissingGitObject;
        if (obj->type == ObjectType::commit) {
            const Commit* c = TRY(repo.getCommitUnwrap(r.id, true));
            return Out(ResolvedRef{r.id, c});
        }
        if (obj->type != ObjectType::tag) return Out{};
        const Tag* tag = TRY(repo.getTagUnwrap(r.id, true));
        if (tag->type != ObjectType::commit) return Out{};
        const Commit* c = TRY(repo.getCommitUnwrap(tag->object, true));
        return Out(ResolvedRef{tag->object, c});
    }
    return Out{};
}

// ---- mailmap ----

void parseMailmap(std::string_view text, std::pmr::unordered_map<std::string_view, std::string_view>& names,
                  std::pmr::unordered_map<std::string_view, std::string_view>& emails) {
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        at = nl == std::string_view::npos ? text.size() : nl + 1;
        if (line.starts_with('#')) continue;
        size_t lt = line.find('<');
        if (lt == std::string_view::npos) continue;
        std::string_view name = line.substr(0, lt);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        std::optional<std::string_view> first;
        while (lt != std::string_view::npos) {
            size_t nextLt = line.find('<', lt + 1);
            std::string_view group = line.substr(lt + 1, nextLt == std::string_view::npos ? std::string_view::npos
                                                                                          : nextLt - lt - 1);
            lt = nextLt;
            size_t gt = group.find('>');
            if (gt == std::string_view::npos) continue;
            std::string_view addr = group.substr(0, gt);
            if (!first) {
                first = addr;
                // A line without a name only corrects addresses: it must not
                // blank the name recorded in the commit.
                if (!name.empty()) names[addr] = name;
            } else {
                emails[addr] = *first;
            }
        }
    }
}

Status GitRepo::loadMailmap() {
    mailmapState_ = MailmapState::loading;
    ScopeExit settle([this] {
        if (mailmapState_ == MailmapState::loading) mailmapState_ = MailmapState::unread;
    });
    auto head = TRY(getHEAD(resource_, dir_));
    if (!head) {
        mailmap_.reset();
        mailmapState_ = MailmapState::read;
        return {};
    }
    MailmapCache& cache = mailmapCache();
    {
        std::lock_guard<std::mutex> hold(cache.lock);
        if (auto it = cache.byHead.find(*head); it != cache.byHead.end()) {
            mailmap_ = it->second;
            mailmapState_ = MailmapState::read;
            return {};
        }
    }
    // Read without the commit cache, which would otherwise keep a copy
    // parsed before the mailmap exists.
    const Commit* commit = TRY(getCommit(*head, false));
    // Said by whatever reads that commit (the page names the store at fault,
    // partAtFault): a line here would name no repository, at every commit.
    if (commit == nullptr) {
        mailmap_.reset();
        mailmapState_ = MailmapState::read;
        return {};
    }
    const Tree* root = TRY(getTree(commit->tree, true));
    if (root == nullptr) {
        log::warning("mailmap: root tree ", commit->tree.text(), " is missing");
        mailmap_.reset();
        mailmapState_ = MailmapState::read;
        return {};
    }
    std::shared_ptr<Mailmap> map;
    TRY(catchOutOfMemory([&]() -> Status {
        map = std::make_shared<Mailmap>();
        const TreeEntry* e = findTreeEntry(*root, ".mailmap");
        if (e != nullptr && e->type == ObjectType::blob) {
            map->text = TRY(getBlob(e->id, true));
            parseMailmap(map->text, map->names, map->emails);
        }
        std::lock_guard<std::mutex> hold(cache.lock);
        if (cache.byHead.size() >= MailmapCache::kMaxEntries) cache.byHead.clear();
        cache.byHead[*head] = map;
        return {};
    }));
    // Only what a commit can fix is kept: a missing commit or tree is read
    // again by the next request.
    mailmap_ = std::move(map);
    mailmapState_ = MailmapState::read;
    return {};
}

}  // namespace mk::git
