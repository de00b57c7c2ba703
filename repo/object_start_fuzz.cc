// object_start_fuzz.cc: libFuzzer target over the partial object reader
// (GitRepo::getObjectStart) and the tag heads the lists read with it
// (readTagHead), through a real GitRepo over a pack or a loose object in a
// scratch directory. Build and run: see repo/module.cmake.
//
// The first input byte chooses the store and the bound on what is read
// whole; for a pack, the next nine bytes place its two entries (as the
// objects target places them) and the rest is its body; for a loose
// object, the rest is its file.
#include <cstdint>
#include <cstdlib>
#include <memory_resource>
#include <string>
#include <string_view>

#include "repo/fuzz_scratch.h"
#include "repo/git_repo.h"
#include "repo/tag_head.h"

namespace {

using namespace mk;
using namespace mk::git;

constexpr std::string_view kScratchPrefix = "mk-object-start-fuzz-";

const std::string& scratch() { return fuzz::scratchFolder(kScratchPrefix); }

// What a start is checked against: whatever the whole read gives, the start
// of it is the same bytes of the same kind; and a start is never longer
// than asked, nor, read again, different.
void readStarts(GitRepo& repo) {
    for (const ObjId& id : {fuzz::kA, fuzz::kB}) {
        for (size_t bytes : {size_t(0), size_t(1), size_t(20), size_t(300), kTagHeadBytes + 1}) {
            Result<std::optional<Object>> start = repo.getObjectStart(id, bytes);
            if (start.ok() && *start && (*start)->data.size() > bytes) std::abort();
            Result<std::optional<Object>> again = repo.getObjectStart(id, bytes);
            if (start.ok() != again.ok()) std::abort();
            if (start.ok() && start->has_value() != again->has_value()) std::abort();
            if (start.ok() && *start && ((*start)->data != (*again)->data || (*start)->type != (*again)->type))
                std::abort();
            Result<std::optional<Object>> whole = repo.getObjectOwned(id);
            if (!whole.ok() || !*whole) continue;
            if (!start.ok() || !*start) std::abort();
            const std::string_view shown = (*whole)->data;
            if ((*start)->type != (*whole)->type || (*start)->data != shown.substr(0, bytes)) std::abort();
        }
        // A head refused as past the bound is noted as the read of `id`.
        Result<std::optional<TagHead>> head = readTagHead(repo, id);
        if (!head.ok() && head.error() == Error::ObjectTooLarge &&
            (!repo.refusedWhole() || !(repo.refusedWhole()->read == id)))
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    std::pmr::unsynchronized_pool_resource pool;
    // A bound low enough for small inputs to meet it, or the server's.
    const uint64_t bound = (mode & 2) ? 64 + (mode >> 2) * 16 : kMaxWholeObject;
    if ((mode & 1) == 0) {
        if (!fuzz::writeScratchPack(scratch(), in)) return 0;
        {
            FileDesc dir(::open(scratch().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            GitRepo repo(&pool, dir.get());
            repo.setWholeObjectLimit(bound);
            readStarts(repo);
        }
        ::unlink((scratch() + "/objects/pack/p.idx").c_str());
    } else {
        fuzz::writeScratchFile(scratch(), "objects/aa/" + std::string(38, 'a'), in);
        {
            FileDesc dir(::open(scratch().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            GitRepo repo(&pool, dir.get());
            repo.setWholeObjectLimit(bound);
            readStarts(repo);
        }
        ::unlink((scratch() + "/objects/aa/" + std::string(38, 'a')).c_str());
    }
    return 0;
}
