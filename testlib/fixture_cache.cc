#include "testlib/fixture_cache.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/digest.h"
#include "testlib/testlib.h"

namespace mk::test {

namespace fs = std::filesystem;

namespace {

std::string hex(const uint8_t* bytes, size_t n) {
    static constexpr char d[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += d[bytes[i] >> 4];
        out += d[bytes[i] & 15];
    }
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    Result<Sha256Digest> d = sha256(bytes);
    if (!d.ok()) std::abort();
    return hex(d->data(), d->size());
}

// The GNU build id note of the main program, "" when it was linked without.
int findBuildId(struct dl_phdr_info* info, size_t, void* data) {
    auto* out = static_cast<std::string*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        const auto* at = reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr);
        const uint8_t* end = at + ph.p_memsz;
        while (at + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
            const uint8_t* name = at + sizeof(ElfW(Nhdr));
            const uint8_t* desc = name + ((note->n_namesz + 3) & ~3u);
            const uint8_t* next = desc + ((note->n_descsz + 3) & ~3u);
            if (next > end) break;
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                *out = hex(desc, note->n_descsz);
                return 1;
            }
            at = next;
        }
    }
    // The first object listed is the program itself: its libraries' notes
    // say nothing about the fixture code.
    return 1;
}

bool isDir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void removeTree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// Moves `path` out of the way before removing it, so that no process ever
// finds half of an entry under an entry's name.
void retire(const std::string& root, const std::string& path) {
    const std::string aside = root + "/.retired-" + std::to_string(::getpid()) + "-" + fs::path(path).filename().string();
    if (::rename(path.c_str(), aside.c_str()) == 0) removeTree(aside);
}

// Entries of `name` under another key (an older binary's), and build
// folders whose process is gone (killed at its time limit, say).
void prune(const std::string& root, const std::string& name, const std::string& keep) {
    std::error_code ec;
    const std::string buildPrefix = ".build-" + name + "-";
    for (const fs::directory_entry& e : fs::directory_iterator(root, ec)) {
        const std::string file = e.path().filename().string();
        if (file.starts_with(name + "-") && file != keep && file.size() == name.size() + 1 + 16) {
            retire(root, e.path().string());
        } else if (file.starts_with(buildPrefix)) {
            const std::string rest = file.substr(buildPrefix.size());
            const long pid = std::strtol(rest.c_str(), nullptr, 10);
            if (pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                removeTree(e.path().string());
        }
    }
}

// A lock on the entry `key` (16 hex digits), held until the descriptor is
// closed: a byte of the file beside the cache folder, named by the key.
// The tests of a suite start together under `ctest -j`, and without it
// each would find no entry and build its own. A record lock is the
// process's own, so a process never waits on itself, and the kernel drops
// it with a builder that dies. The wait is bounded by far more than a
// build takes on a busy machine; past it the process builds, as it would
// without the lock. -1 when the file cannot be opened.
int lockEntry(const std::string& root, const std::string& key) {
    const int fd = ::open((root + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct flock range = {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(std::stoull(key.substr(0, 8), nullptr, 16));
    range.l_len = 1;
    eventually([&] { return ::fcntl(fd, F_SETLK, &range) == 0; }, std::chrono::minutes(20));
    return fd;
}

// Runs `build` with every failure it reports caught, then reported again
// as the current test's own: true when there was none. Asking the test
// whether it has failed would miss failures that an enclosing
// EXPECT_*_FAILURE intercepts, and a failed fixture must never be kept.
bool buildWatched(const FixtureBuilder& build, const std::string& dir, FixtureValues& values) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter catcher(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        build(dir, values);
    }
    bool ok = true;
    for (int i = 0; i < results.size(); ++i) {
        const ::testing::TestPartResult& r = results.GetTestPartResult(i);
        if (!r.failed()) continue;
        ok = false;
        ADD_FAILURE_AT(r.file_name() ? r.file_name() : "(fixture)", r.line_number()) << r.message();
    }
    return ok;
}

std::string safeName(const std::string& name) {
    std::string out;
    for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
    return out;
}

}  // namespace

std::string FixtureValues::get(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end() || it->second.size() != 1) {
        ADD_FAILURE() << "the fixture has no single value named " << name;
        return "";
    }
    return it->second.front();
}

std::vector<std::string> FixtureValues::list(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) {
        ADD_FAILURE() << "the fixture has no list named " << name;
        return {};
    }
    return it->second;
}

// Each name and value as its length, a line feed, its bytes and a line
// feed: values hold any bytes (paths of control characters, say).
std::string FixtureValues::serialize() const {
    std::string out;
    auto put = [&out](std::string_view s) {
        out += std::to_string(s.size());
        out += '\n';
        out += s;
        out += '\n';
    };
    for (const auto& [name, list] : values_) {
        put(name);
        put(std::to_string(list.size()));
        for (const std::string& v : list) put(v);
    }
    return out;
}

bool FixtureValues::parse(const std::string& bytes) {
    size_t at = 0;
    auto take = [&](std::string& out) {
        const size_t nl = bytes.find('\n', at);
        if (nl == std::string::npos || nl == at || nl - at > 9) return false;
        size_t n = 0;
        for (size_t i = at; i < nl; ++i) {
            if (bytes[i] < '0' || bytes[i] > '9') return false;
            n = n * 10 + static_cast<size_t>(bytes[i] - '0');
        }
        if (n > bytes.size() - nl - 1 || bytes.size() - nl - 1 - n < 1 || bytes[nl + 1 + n] != '\n') return false;
        out = bytes.substr(nl + 1, n);
        at = nl + 2 + n;
        return true;
    };
    std::map<std::string, std::vector<std::string>> read;
    while (at < bytes.size()) {
        std::string name, count;
        if (!take(name) || !take(count) || count.empty() || count.size() > 6) return false;
        if (count.find_first_not_of("0123456789") != std::string::npos) return false;
        std::vector<std::string> list(std::stoul(count));
        for (std::string& v : list)
            if (!take(v)) return false;
        if (!read.emplace(std::move(name), std::move(list)).second) return false;
    }
    values_ = std::move(read);
    return true;
}

std::string binaryIdentity() {
    std::string id;
    dl_iterate_phdr(findBuildId, &id);
    if (!id.empty()) return id;
    return "sha256-" + sha256Hex(readFile("/proc/self/exe"));
}

std::string fixtureCacheRoot() {
    const char* dir = std::getenv("MK_FIXTURE_CACHE_DIR");
    if (dir != nullptr && *dir != '\0') return dir;
    return std::string(MK_BINARY_DIR) + "/fixture-cache";
}

bool cachedFixture(const std::string& nameIn, const std::string& into, FixtureValues& values,
                   const FixtureBuilder& build) {
    ::mkdir(into.c_str(), 0755);
    if (!isDir(into)) {
        ADD_FAILURE() << "cannot make " << into;
        return false;
    }
    const char* use = std::getenv("MK_FIXTURE_CACHE");
    if (use != nullptr && std::string_view(use) == "0") return buildWatched(build, into, values);

    const std::string name = safeName(nameIn);
    const std::string root = fixtureCacheRoot();
    const CommandResult git = runCommand({"git", "--version"});
    if (git.status != 0) return false;
    const std::string key = sha256Hex(binaryIdentity() + "\n" + name + "\n" + git.out).substr(0, 16);
    const std::string entryName = name + "-" + key;
    const std::string entry = root + "/" + entryName;

    std::error_code ec;
    fs::create_directories(root, ec);
    FileDesc lock(isDir(entry) ? -1 : lockEntry(root, key));
    if (!isDir(entry)) {
        std::string tmpl = root + "/.build-" + name + "-" + std::to_string(::getpid()) + "-XXXXXX";
        if (!isDir(root) || ::mkdtemp(tmpl.data()) == nullptr) {
            ADD_FAILURE() << "cannot make a folder in " << root << ": " << std::strerror(errno);
            return false;
        }
        const std::string files = tmpl + "/files";
        ::mkdir(files.c_str(), 0755);
        FixtureValues made;
        if (!buildWatched(build, files, made)) {
            removeTree(tmpl);
            return false;
        }
        writeFile(tmpl + "/values", made.serialize());
        // The entry appears whole or not at all. Another process that
        // built the same fixture meanwhile has put its own in place: its
        // files are the same, and it is the one every later process reads.
        if (::rename(tmpl.c_str(), entry.c_str()) != 0) {
            const int err = errno;
            removeTree(tmpl);
            if (err != EEXIST && err != ENOTEMPTY) {
                ADD_FAILURE() << "cannot rename the fixture into " << entry << ": " << std::strerror(err);
                return false;
            }
        } else {
            prune(root, name, entryName);
        }
    }
    lock.reset();

    FixtureValues kept;
    if (!kept.parse(readFile(entry + "/values"))) {
        ADD_FAILURE() << "the fixture cache entry " << entry << " is damaged; remove it";
        return false;
    }
    // A copy of its own for each process, links to nothing in the entry:
    // tests change and damage their repositories.
    if (runCommand({"cp", "-a", "--", entry + "/files/.", into}).status != 0) return false;
    values = std::move(kept);
    return true;
}

FixtureRepo cachedWork(const std::string& name, const std::string& into,
                       const std::function<void(const FixtureRepo&)>& build) {
    FixtureValues values;
    return cachedWork(name, into, values, [&build](const FixtureRepo& work, FixtureValues&) { build(work); });
}

FixtureRepo cachedWork(const std::string& name, const std::string& into, FixtureValues& values,
                       const std::function<void(const FixtureRepo&, FixtureValues&)>& build) {
    // Kept under a name no builder's own values use.
    static const std::string kCommits = " commits";
    const bool made = cachedFixture(name, into, values, [&build](const std::string& at, FixtureValues& out) {
        const FixtureRepo work = FixtureRepo::init(at + "/work");
        build(work, out);
        out.set(kCommits, std::to_string(work.commits()));
    });
    if (!made) return FixtureRepo("");
    return FixtureRepo(into + "/work", std::stoi(values.get(kCommits)));
}

}  // namespace mk::test
