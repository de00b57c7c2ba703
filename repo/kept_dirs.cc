// kept_dirs.cc: the repository folders a worker opens for its requests, and
// the few it keeps open past them.
#include "repo/kept_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory_resource>
#include <cstdint>
#include <string>
#include <vector>

#include "repo/git_repo.h"
#include "repo/object_format.h"
#include "repo/parts.h"
#include "repo/refs.h"
#include "repo/repo_map.h"
#include "support/costly.h"
#include "support/encode.h"
#include "support/parse.h"
#include "support/files.h"
#include "support/log.h"
#include "support/process.h"
#include "support/strings.h"

namespace mk {

namespace {

// The directories repoDir opened, by entry serial, the one asked for last
// first. Those of the outermost hold in force (`used`) all stay open until
// it ends; then the first kKeptRepoDirs stay for the thread's next requests.
// A folder found at fault (folderFault) has no descriptor and its error
// instead, for the rest of that hold only: the next one looks again.
struct OpenedDir {
    uint64_t serial;
    bool used;
    FileDesc fd;
    // The folder `fd` holds: what the path must still name for it to serve.
    dev_t dev = 0;
    ino_t ino = 0;
    Error missing = Error::E_ENOENT;
};
thread_local std::vector<OpenedDir> tOpened;

int baseOf(const RepoEntry& entry) { return entry.base ? entry.base->get() : AT_FDCWD; }

// Whether the path of `entry` still names the folder `kept` holds. A folder
// moved aside keeps its inode, and the copy put under its name has another;
// a folder moved away or removed leaves the path naming nothing.
bool stillNamed(const RepoEntry& entry, const OpenedDir& kept) {
    struct stat st;
    if (::fstatat(baseOf(entry), entry.dir_name.c_str(), &st, 0) != 0) return false;
    return st.st_dev == kept.dev && st.st_ino == kept.ino;
}

// Whether the server may still read in the folder `kept` holds: a
// descriptor opened before the operator took the server's rights away
// (chmod) outlives them, but every file opened below it is refused, deep
// in some page. Its absence of a HEAD is the map's business, not this.
bool stillReadable(const OpenedDir& kept) {
    if (::faccessat(kept.fd.get(), "HEAD", F_OK, AT_SYMLINK_NOFOLLOW) == 0) return true;
    return folderFault(lastErrno()) != FolderFault::Unreadable;
}

// The folder under `entry`'s path is another than the one this thread kept
// open, and `dir` holds it: the operator put it there (a restore), and the
// map read the one before. A HEAD that differs is stored as a push's would
// be, so that the lists of every server show what is served.
void followReplacedFolder(const RepoEntry& entry, int dir) {
    log::infoIn("repo", "repository '", entry.name, "': its folder '", repoFolderPath(entry),
                "' is another than the one this worker kept open: it reads the new one");
    Result<std::optional<std::string>> head = headIdOf(dir);
    if (!head) return;
    followHeadSeen(entry, *head);
}

// The map's view of `entry`'s folder and what opening it gives now
// differ: a fault the map did not hold, or a folder back that it held at
// fault. The change is stored as a push's would be, so that every server's
// map, its lists included, follows from its next request on. A failure to
// store it is logged, not returned: the request answers what it found
// either way, and the next one tries again.
void followFolderChange(const RepoEntry& entry) {
    if (Status s = refreshEverywhere(entry); !s)
        log::warningIn("repo", "repository '", entry.name, "': following its folder in the lists: ",
                       errorName(s.error()), "; the next request tries again");
}

}  // namespace

FolderFault folderFault(Error error) {
    switch (error) {
        case Error::E_ENOENT:
        case Error::E_ENOTDIR: return FolderFault::NotThere;
        case Error::E_EACCES:
        case Error::E_EPERM:
        case Error::E_ELOOP:
        case Error::E_EIO: return FolderFault::Unreadable;
        default: return FolderFault::None;
    }
}

bool folderNotThere(Error error) { return folderFault(error) == FolderFault::NotThere; }

std::string_view folderFaultText(FolderFault fault) {
    switch (fault) {
        case FolderFault::NotThere: return "is not there";
        case FolderFault::Unreadable: return "is not readable by the server";
        case FolderFault::None: break;
    }
    return "can be read";
}

std::string repoFolderPath(const RepoEntry& entry) {
    if (!entry.base) return entry.dir_name;
    return joinPath(entry.isMirror() ? process().mirrorDir : process().ownedDir, entry.dir_name);
}

Result<FileDesc> openDirAt(int at, const std::string& name) {
    int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return lastErrno();
    return FileDesc(fd);
}

void logFolderFault(const RepoEntry& entry, Error error) {
    const FolderFault fault = folderFault(error);
    log::error("repository ", entry.name, ": its folder '", repoFolderPath(entry), "' ", folderFaultText(fault), " (",
               errorName(error), "): its pages answer 500 until ",
               fault == FolderFault::NotThere ? "it is back" : "the server may read it");
}

bool refusedToServer(Error error) {
    return error == Error::E_EACCES || error == Error::E_EPERM || error == Error::E_EIO;
}

bool mayBePartFault(Error error) {
    switch (error) {
        case Error::E_EISDIR:
        case Error::E_ENOTDIR:
        case Error::E_ENODEV:
        case Error::E_ENOENT:
        case Error::InvalidFormat:
        case Error::EndOfStream:
        case Error::UnexpectedIdxVersion:
        case Error::InvalidGitPack:
        case Error::MissingGitObject: return true;
        default: return refusedToServer(error);
    }
}

bool partOfWrongKind(const PartFault& fault) { return !refusedToServer(fault.error); }

namespace {

// Opens `path` below `dir` to read it, without blocking (openPart); a part
// at fault (refused to the server, of the wrong kind, or a link to nothing)
// as a fault of `path`.
std::optional<PartFault> tryPart(int dir, const std::string& path, bool folder, FileDesc* keep = nullptr) {
    Result<FileDesc> fd = openPart(dir, path.c_str(), folder ? PartKind::Folder : PartKind::File);
    if (fd) {
        if (keep) *keep = std::move(*fd);
        return std::nullopt;
    }
    const Error error = fd.error();
    if (refusedToServer(error) || error == Error::E_EISDIR) return PartFault{path, error};
    if (error == Error::E_ENODEV) {
        struct stat st;
        if (::fstatat(dir, path.c_str(), &st, 0) != 0) return std::nullopt;
        return PartFault{path, error, st.st_mode};
    }
    // The parts before this one are folders that opened: the fault is this
    // part's own.
    if (error == Error::E_ENOTDIR && folder) return PartFault{path, error};
    // HEAD as a link to the ref it names is git's own form, there or not.
    if (error == Error::E_ENOENT && partIsDanglingLink(dir, path.c_str()) &&
        !(path == "HEAD" && git::isSymlinkRef(dir, "HEAD")))
        return PartFault{path, error};
    return std::nullopt;
}

// The names in the folder `fd` (taken over) that `wanted` takes, in byte
// order, at most `bound` of them: a listing read in full would hold a
// folder of a hundred thousand entries in memory for nothing.
template <class Wanted>
std::vector<std::string> namesIn(FileDesc fd, Wanted wanted, size_t bound) {
    std::vector<std::string> names;
    Result<DirListing> listing = DirListing::open(fd.release());
    if (!listing) return names;
    for (size_t i = 0; i < bound; ++i) {
        Result<const dirent*> e = listing->next();
        if (!e || *e == nullptr) break;
        const std::string_view name((*e)->d_name);
        if (wanted(name)) names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool looseFolderName(std::string_view name) {
    return name.size() == 2 && isHexDigit(name[0]) && isHexDigit(name[1]);
}
// What git opens in objects/pack: every index (and the pack beside it),
// whatever its name, and the multi-pack index.
bool packFileName(std::string_view name) {
    return name.starts_with("pack-") || (name.ends_with(".idx") && name.size() > 4) || name == "multi-pack-index";
}

// Far more than a repository has packs, and more than the 256 folders of
// loose objects: only a folder filled by something else reaches it.
constexpr size_t kPartListingBound = 4096;

// A pack's file whose content git cannot read: an index of another shape
// than git's version 2 (UnexpectedIdxVersion), a pack without its header
// (InvalidGitPack). The index's shape, and a pack's first 12 bytes, are
// all that is read: a few reads beside a transfer's start.
std::optional<PartFault> packContentFault(const std::string& path, const FileDesc& file) {
    if (!file.valid()) return std::nullopt;
    if (path.ends_with(".idx")) {
        Result<Mapping> idx = mapFileReadOnly(file.get());
        if (!idx) return std::nullopt;
        std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(idx->bytes().data()), idx->size());
        if (!git::PackIndexTable::check(bytes)) return PartFault{path, Error::UnexpectedIdxVersion};
    } else if (path.ends_with(".pack")) {
        unsigned char head[12];
        const ssize_t n = ::pread(file.get(), head, sizeof head, 0);
        if (n < 0) return std::nullopt;
        const bool packed = n == sizeof head && std::memcmp(head, "PACK", 4) == 0 && head[4] == 0 && head[5] == 0 &&
                            head[6] == 0 && (head[7] == 2 || head[7] == 3);
        if (!packed) return PartFault{path, Error::InvalidGitPack};
    }
    return std::nullopt;
}

// Whether the objects folder `dir` holds no object at all: no pack
// folder with an index in it, no folder of loose objects.
bool holdsNoObject(int dir) {
    Result<FileDesc> objects = openPart(dir, "objects", PartKind::Folder);
    if (!objects) return false;
    if (!namesIn(std::move(*objects), looseFolderName, kPartListingBound).empty()) return false;
    Result<FileDesc> packs = openPart(dir, "objects/pack", PartKind::Folder);
    if (!packs) return true;
    auto index = [](std::string_view name) { return name.ends_with(".idx"); };
    return namesIn(std::move(*packs), index, kPartListingBound).empty();
}

// The objects folder without the commit HEAD names, and without any
// object at all: emptied, or a link to some other folder. Every page starts
// from that commit, so the folder is what is at fault. A store that holds
// objects but not that one has lost it, or HEAD's ref names one it never
// had: the pages say so their own way.
std::optional<PartFault> headCommitMissing(int dir) {
    // The look is the operator's, small, and never waits for a place.
    const CostlyCheckpointsOff look;
    std::pmr::unsynchronized_pool_resource mem;
    Result<std::optional<git::ObjId>> head = git::getHEAD(&mem, dir);
    if (!head || !*head) return std::nullopt;
    git::GitRepo repo(&mem, dir);
    Result<bool> held = repo.holdsObject(**head);
    if (held && !*held && holdsNoObject(dir)) return PartFault{"objects", Error::MissingGitObject};
    return std::nullopt;
}

}  // namespace

std::optional<PartFault> partAtFault(int dir, Error met) {
    for (const char* file : {"HEAD", "config", "packed-refs"})
        if (auto f = tryPart(dir, file, false)) return f;
    for (const char* folder : {"refs", "refs/heads", "refs/tags"})
        if (auto f = tryPart(dir, folder, true)) return f;
    if (Result<std::optional<git::RefContentFault>> bad = git::refContentFault(dir); bad && *bad) {
        // A loose ref HEAD names is a part like the others, there being
        // one of them.
        if ((*bad)->part != "HEAD" && (*bad)->part != "packed-refs")
            if (auto f = tryPart(dir, (*bad)->part, false)) return f;
        return PartFault{(*bad)->part, Error::InvalidFormat, 0, (*bad)->badLines};
    }
    FileDesc objects, packs;
    if (auto f = tryPart(dir, "objects", true, &objects)) return f;
    if (auto f = tryPart(dir, "objects/info", true)) return f;
    if (auto f = tryPart(dir, "objects/pack", true, &packs)) return f;
    if (objects.valid()) {
        for (const std::string& name : namesIn(std::move(objects), looseFolderName, kPartListingBound))
            if (auto f = tryPart(dir, "objects/" + name, true)) return f;
    }
    if (packs.valid()) {
        for (const std::string& name : namesIn(std::move(packs), packFileName, kPartListingBound)) {
            const std::string path = "objects/pack/" + name;
            FileDesc file;
            if (auto f = tryPart(dir, path, false, &file)) return f;
            if (auto f = packContentFault(path, file)) return f;
        }
    }
    if (auto f = tryPart(dir, "objects/info/commit-graph", false)) return f;
    if (met == Error::EndOfStream)
        if (std::optional<std::string> ref = git::looseRefOfBadContent(dir))
            return PartFault{*ref, Error::InvalidFormat};
    // A part the look does not walk (a loose object) that a reader found of
    // the wrong kind, named once it is found so again.
    if (const std::string seen = takeWrongKindMet(); !seen.empty() && seen.find("..") == std::string::npos)
        if (auto f = tryPart(dir, seen, false)) return f;
    return headCommitMissing(dir);
}

void logPartFault(const RepoEntry& entry, const PartFault& fault) {
    std::string what(folderFaultText(FolderFault::Unreadable));
    std::string_view until = "the server may read it";
    switch (fault.error) {
        case Error::E_EISDIR:
            what = "is not a file";
            until = "it is one again";
            break;
        case Error::E_ENOTDIR:
            what = "is not a folder";
            until = "it is one again";
            break;
        case Error::E_ENODEV:
            what = strCat("is not a file but ", fileKindName(fault.found));
            until = "it is a file again";
            break;
        case Error::E_ENOENT:
            what = "is a link to nothing";
            until = "the link names something";
            break;
        case Error::UnexpectedIdxVersion:
            what = "holds what git cannot read as a pack index";
            until = "git can read it again";
            break;
        case Error::InvalidGitPack:
            what = "holds what git cannot read as a pack";
            until = "git can read it again";
            break;
        case Error::MissingGitObject:
            what = "holds no object, not even the commit HEAD names";
            until = "it holds it again";
            break;
        case Error::InvalidFormat:
            if (fault.badLines > 0) {
                what = strCat("has ", fault.badLines, fault.badLines == 1 ? " line" : " lines", " git cannot read");
                until = "git can read it again";
            } else {
                what = "holds what git cannot read as a ref";
                until = "it holds a ref or an object id again";
            }
            break;
        default: break;
    }
    log::error("repository ", entry.name, ": '", fault.part, "' in its folder '", repoFolderPath(entry), "' ", what,
               " (", errorName(fault.error), "): its pages answer 500 until ", until);
}

Result<FileDesc> openRepoFolder(int at, const std::string& name) {
    FileDesc dir = TRY(openDirAt(at, name));
    if (::faccessat(dir.get(), "HEAD", F_OK, AT_SYMLINK_NOFOLLOW) != 0) return lastErrno();
    return dir;
}

Result<int> repoDir(const RepoEntry& entry) {
    if (!repoMapHeld()) panic("repoDir: no RepoMapHold");
    auto kept = std::find_if(tOpened.begin(), tOpened.end(),
                             [&](const OpenedDir& o) { return o.serial == entry.serial; });
    bool replaced = false;
    if (kept != tOpened.end()) {
        const bool named = kept->used || stillNamed(entry, *kept);
        if (kept->used || (named && stillReadable(*kept))) {
            kept->used = true;
            std::rotate(tOpened.begin(), kept, kept + 1);
            const OpenedDir& front = tOpened.front();
            if (!front.fd.valid()) return front.missing;
            return front.fd.get();
        }
        replaced = !named;
        tOpened.erase(kept);
    }
    const int base = baseOf(entry);
    // A folder the map holds at fault is taken back only as the map would
    // take it, HEAD and all: a half-restored one is not called back, only
    // for the map to find it at fault again.
    auto open = [&] {
        return entry.folder_fault ? openRepoFolder(base, entry.dir_name) : openDirAt(base, entry.dir_name);
    };
    Result<FileDesc> opened = open();
    if (!opened && (opened.error() == Error::E_EMFILE || opened.error() == Error::E_ENFILE)) {
        // The folders kept for later requests give their descriptors back
        // before this request goes without.
        std::erase_if(tOpened, [](const OpenedDir& o) { return !o.used; });
        opened = open();
    }
    if (!opened && folderFault(opened.error()) != FolderFault::None) {
        const Error error = opened.error();
        logFolderFault(entry, error);
        tOpened.insert(tOpened.begin(), OpenedDir{entry.serial, true, FileDesc(), 0, 0, error});
        if (!entry.folder_fault) followFolderChange(entry);
        return error;
    }
    FileDesc fd = TRY(std::move(opened));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return lastErrno();
    tOpened.insert(tOpened.begin(), OpenedDir{entry.serial, true, std::move(fd), st.st_dev, st.st_ino});
    const int dir = tOpened.front().fd.get();
    if (entry.folder_fault) followFolderChange(entry);
    else if (replaced) followReplacedFolder(entry, dir);
    return dir;
}

size_t keptRepoDirs() { return tOpened.size(); }

void endRepoDirsHold() {
    std::erase_if(tOpened, [](const OpenedDir& o) { return !o.fd.valid(); });
    if (tOpened.size() > kKeptRepoDirs) tOpened.erase(tOpened.begin() + kKeptRepoDirs, tOpened.end());
    for (OpenedDir& o : tOpened) o.used = false;
}

}  // namespace mk
