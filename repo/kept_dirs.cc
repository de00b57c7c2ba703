// kept_dirs.cc: the repository folders a worker opens for its requests, and
// the few it keeps open past them.
#include "repo/kept_dirs.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "repo/repo_map.h"

namespace mk {

namespace {

// The directories repoDir opened, by entry serial, the one asked for last
// first. Those of the outermost hold in force (`used`) all stay open until
// it ends; then the first kKeptRepoDirs stay for the thread's next requests.
struct OpenedDir {
    uint64_t serial;
    bool used;
    FileDesc fd;
};
thread_local std::vector<OpenedDir> tOpened;

}  // namespace

Result<FileDesc> openDirAt(int at, const std::string& name) {
    int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return lastErrno();
    return FileDesc(fd);
}

Result<int> repoDir(const RepoEntry& entry) {
    if (!repoMapHeld()) panic("repoDir: no RepoMapHold");
    auto kept = std::find_if(tOpened.begin(), tOpened.end(),
                             [&](const OpenedDir& o) { return o.serial == entry.serial; });
    if (kept != tOpened.end()) {
        kept->used = true;
        std::rotate(tOpened.begin(), kept, kept + 1);
        return tOpened.front().fd.get();
    }
    const int base = entry.base ? entry.base->get() : AT_FDCWD;
    Result<FileDesc> opened = openDirAt(base, entry.dir_name);
    if (!opened && (opened.error() == Error::E_EMFILE || opened.error() == Error::E_ENFILE)) {
        // The folders kept for later requests give their descriptors back
        // before this request goes without.
        std::erase_if(tOpened, [](const OpenedDir& o) { return !o.used; });
        opened = openDirAt(base, entry.dir_name);
    }
    FileDesc fd = TRY(std::move(opened));
    tOpened.insert(tOpened.begin(), OpenedDir{entry.serial, true, std::move(fd)});
    return tOpened.front().fd.get();
}

size_t keptRepoDirs() { return tOpened.size(); }

void endRepoDirsHold() {
    if (tOpened.size() > kKeptRepoDirs) tOpened.erase(tOpened.begin() + kKeptRepoDirs, tOpened.end());
    for (OpenedDir& o : tOpened) o.used = false;
}

}  // namespace mk
