#include "storage/migrations.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "storage/model.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/log.h"
#include "support/parse.h"
#include "support/strings.h"

namespace mk {

namespace {

// A directory entry reached from the owned directory without following any
// symbolic link: the open parent directory and the last segment.
struct Located {
    FileDesc parent;      // invalid when the parent is missing
    std::string leaf;
    bool exists = false;  // the leaf is there (and is no symbolic link)
};

// Walks `rel` below `root` one segment at a time, refusing symbolic links at
// every step, so that a name cannot lead the rename outside the directory.
Result<Located> locate(int root, std::string_view rel) {
    Located out;
    FileDesc cur(::dup(root));
    if (!cur.valid()) return lastErrno();
    size_t start = 0;
    for (;;) {
        size_t slash = rel.find('/', start);
        if (slash == std::string_view::npos) break;
        std::string seg(rel.substr(start, slash - start));
        int fd = ::openat(cur.get(), seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == ENOENT) return out;  // parent missing: the leaf is missing too
            // With O_DIRECTORY the kernel reports a symbolic link as ENOTDIR;
            // name it for what it is.
            struct stat st;
            if (err == ENOTDIR && ::fstatat(cur.get(), seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                return Error::E_ELOOP;
            return errorFromErrno(err);
        }
        cur.reset(fd);
        start = slash + 1;
    }
    out.leaf = std::string(rel.substr(start));
    struct stat st;
    if (::fstatat(cur.get(), out.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return Error::E_ELOOP;
        out.exists = true;
    } else if (errno != ENOENT) {
        return lastErrno();
    }
    out.parent = std::move(cur);
    return out;
}

Result<bool> entryExists(int dir, const char* name) {
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    return lastErrno();
}

Status renameToUlids(std::string_view ownedDir) {
    std::string dirPath(ownedDir);
    TRY(makePath(dirPath));
    FileDesc dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return lastErrno();

    auto repos = TRY(allRepositories());
    // Every name is checked before anything moves, so a bad row stops the
    // step with nothing half done.
    for (const Repository& r : repos) {
        if (r.name.size() > 255) {
            log::error("repository ", r.id, ": name longer than 255 bytes");
            return Error::NameTooLong;
        }
        if (!isSafeRepositoryPath(r.name)) {
            // The name itself is not logged: it could hold line breaks.
            log::error("repository ", r.id, ": its name is not a path below the owned directory");
            return Error::InvalidRepositoryName;
        }
    }
    for (const Repository& r : repos) {
        std::array<char, 26> idText = formatUlid(r.uuid);
        std::string target(idText.data(), idText.size());
        if (std::string_view(r.name) == target) continue;  // already carries its own id
        Located from = TRY(locate(dir.get(), r.name));
        bool done = TRY(entryExists(dir.get(), target.c_str()));
        if (from.exists && done) {
            log::error("repository ", r.id, ": both its old directory and '", target, "' exist");
            return Error::E_EEXIST;
        }
        // Renamed by an earlier start that stopped before writing the level.
        if (!from.exists && done) continue;
        if (!from.exists) return Error::E_ENOENT;
        // RENAME_NOREPLACE: never clobber an entry that appears meanwhile.
        if (::renameat2(from.parent.get(), from.leaf.c_str(), dir.get(), target.c_str(), RENAME_NOREPLACE) != 0)
            return lastErrno();
    }
    TRY(putSettingValue(kMigrationLevelKey, "1"));
    return {};
}

Status deriveReadmeLevels() {
    auto repos = TRY(allRepositories());
    for (const Repository& r : repos) TRY(updateRepositoriesAccessReadme(r.id, readmeLevelFor(r.access_git_webui)));
    TRY(putSettingValue(kMigrationLevelKey, "2"));
    return {};
}

void logAfter(uint16_t level) { log::info("migration_verison after: ", level); }

}  // namespace

AccessLevel readmeLevelFor(AccessLevel webui) {
    switch (webui) {
        case AccessLevel::Off: return AccessLevel::Private;
        case AccessLevel::Private: return AccessLevel::Unlisted;
        case AccessLevel::Unlisted: return AccessLevel::Public;
        case AccessLevel::Public: return AccessLevel::Public;
    }
    return AccessLevel::Private;
}

bool isSafeRepositoryPath(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.front() == '/') return false;
    if (name.find('\0') != std::string_view::npos) return false;
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        std::string_view seg = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (seg.empty() || seg == "." || seg == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

Status runDataMigrations(std::string_view ownedDir) {
    // One server at a time: a second server starting beside this one reads
    // the level only once this one's steps are stored, and finds nothing
    // left to do. A failure rolls the rows back; the directories step 0 to
    // 1 renamed stay renamed, and the step passes over them next time.
    return inWriteTransaction(
        [&]() -> Status {
            std::pmr::string text = TRY(getOrPutSetting(kMigrationLevelKey, "2"));
            uint16_t level = TRY(parseDigitsU16(text));
            log::info("migration_verison before: ", level);
            if (level == 0) {
                if (auto moved = renameToUlids(ownedDir); !moved) {
                    logAfter(0);
                    return moved.error();
                }
                level = 1;
            }
            if (level == 1) {
                if (auto derived = deriveReadmeLevels(); !derived) {
                    logAfter(1);
                    return derived.error();
                }
                level = kCurrentDataLevel;
            }
            logAfter(level);
            return {};
        },
        WriteWait::SetUp, "migrating the stored data");
}

}  // namespace mk
