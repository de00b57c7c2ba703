// fuzz_scratch.h: what the fuzz targets that read a repository from files
// share: their scratch folder, and a pack and its index naming two objects.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "repo/git_repo.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/parse.h"

namespace mk::git::fuzz {

inline std::string tempDir() {
    const char* t = std::getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? t : "/tmp";
}

// Removes the scratch folders named `prefix`<pid>-... whose runs are gone:
// a crash ends a run with _Exit, past atexit. A folder whose process lives
// (or whose number was taken again) is left alone.
inline void removeAbandoned(const std::string& tmp, std::string_view prefix) {
    DIR* d = ::opendir(tmp.c_str());
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (!name.starts_with(prefix)) continue;
        std::string_view rest = name.substr(prefix.size());
        auto pid = parseDigitsU64(rest.substr(0, rest.find('-')));
        if (!pid.ok() || *pid == 0 || *pid > INT32_MAX) continue;
        if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) continue;
        const std::string path = tmp + "/" + std::string(name);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        (void)removeTree(path);
    }
    ::closedir(d);
}

// The process's scratch folder, <tmp>/`prefix`<pid>-XXXXXX, made with the
// folders of a bare repository (and of an alternate store, alt/objects) on
// the first call, and removed at exit: libFuzzer ends a run with exit()
// after -max_total_time or -runs, and so does the replay driver. A target
// passes the same prefix on every call.
inline const std::string& scratchFolder(std::string_view prefix) {
    // Never destroyed: the exit handler below, registered before this
    // static is complete, runs after its destructor would.
    static const std::string* dir = [prefix] {
        const std::string tmp = tempDir();
        removeAbandoned(tmp, prefix);
        std::string tmpl = tmp + "/" + std::string(prefix) + std::to_string(::getpid()) + "-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        for (const char* sub : {"/objects", "/objects/pack", "/objects/aa", "/objects/info", "/refs", "/refs/heads",
                                "/refs/tags", "/alt", "/alt/objects", "/alt/objects/info"})
            ::mkdir((tmpl + sub).c_str(), 0755);
        std::atexit([] { (void)removeTree(*dir); });
        return new std::string(tmpl);
    }();
    return *dir;
}

// Writes `bytes` to the file `rel` of the scratch folder `scratch`.
inline void writeScratchFile(const std::string& scratch, const std::string& rel, std::string_view bytes) {
    std::string path = scratch + "/" + rel;
    FileDesc fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) std::abort();
    if (::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
}

inline std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline uint32_t u32le(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A valid index naming aa.. and bb.. at the given offsets (bit 31 of the
// second sends it to a one-entry 64-bit table).
inline std::string makeIdx(uint32_t a, uint32_t b, uint64_t big) {
    std::string idx = "\xff\x74\x4f\x63" + be32(2);
    for (int i = 0; i < 256; ++i) idx += be32((i >= 0xaa) + (i >= 0xbb));
    idx += std::string(20, '\xaa') + std::string(20, '\xbb');
    idx += be32(0) + be32(0) + be32(a) + be32(b);
    idx += be32(static_cast<uint32_t>(big >> 32)) + be32(static_cast<uint32_t>(big));
    idx += std::string(40, '\0');
    return idx;
}

// Writes objects/pack/p.idx and p.pack into `scratch` from a fuzz input:
// its first nine bytes place the index's two entries, mostly inside the
// pack (bit 0 of the ninth puts a pack header first, bit 1 leaves the
// offsets unfolded, bit 2 sends the second entry to the 64-bit table); the
// rest is the pack's body. False, writing nothing, for a shorter input.
inline bool writeScratchPack(const std::string& scratch, std::string_view in) {
    if (in.size() < 9) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(in.data());
    uint32_t a = u32le(p), b = u32le(p + 4);
    std::string pack = (p[8] & 1) ? std::string("PACK\0\0\0\x02\0\0\0\x02", 12) : std::string();
    pack.append(in.substr(9));
    if (!pack.empty() && !(p[8] & 2)) a %= pack.size(), b = (b & 0x80000000u) | ((b & 0x7fffffffu) % pack.size());
    if (p[8] & 4) b = 0x80000000u;
    writeScratchFile(scratch, "objects/pack/p.idx", makeIdx(a, b, u32le(p + 4) % (pack.size() + 1)));
    writeScratchFile(scratch, "objects/pack/p.pack", pack);
    return true;
}

inline const ObjId kA = *ObjId::fromHex(std::string(40, 'a'));
inline const ObjId kB = *ObjId::fromHex(std::string(40, 'b'));

}  // namespace mk::git::fuzz
