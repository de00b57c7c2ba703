// blob_data.cc: a file as numbered lines for the blob page.
#include "pages/blob_data.h"

#include <sys/mman.h>

#include <algorithm>
#include <limits>

#include "pages/file_page.h"
#include "pages/highlight.h"
#include "server/bit_allocator.h"
#include "server/frame.h"
#include "server/response.h"
#include "support/parse.h"
#include "vimo/blob3.h"

namespace mk {

namespace {

// The mapped file's pages below the end of `passed` go back to the page
// cache: the page reads the file once, front to back, so what it passed is
// never read again, and the process keeps no more of a large file than a
// step of it.
void releasePassed(std::string_view passed) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(passed.data());
    const uintptr_t page = static_cast<uintptr_t>(systemPageSize());
    const uintptr_t end = (start + passed.size()) & ~(page - 1);
    if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

// What the rows of `content` cost the page, read in the steps of the line
// walk, so that a mapped file is let go as it is read here too.
uint64_t rowsCost(std::string_view content, Blob3Lines::Passed passed) {
    FileRowsCost cost;
    for (size_t at = 0; at < content.size();) {
        const size_t step = std::min(content.size() - at, Blob3Lines::kReleaseStep);
        (void)cost.write(content.substr(at, step));
        at += step;
        if (passed != nullptr) passed(content.substr(0, at));
    }
    return cost.bytes();
}

}  // namespace

uint32_t blobLineCount(std::string_view content, Blob3Lines::Passed passed) {
    constexpr uint32_t kLastNumber = std::numeric_limits<uint32_t>::max() - 1;
    uint64_t newlines = 0;
    for (size_t at = 0; at < content.size() && newlines < kLastNumber;) {
        const size_t step = std::min(content.size() - at, Blob3Lines::kReleaseStep);
        newlines += static_cast<uint64_t>(std::count(content.data() + at, content.data() + at + step, '\n'));
        at += step;
        if (passed != nullptr) passed(content.substr(0, at));
    }
    const bool unended = !content.empty() && content.back() != '\n';
    return static_cast<uint32_t>(std::min<uint64_t>(newlines + (unended ? 1 : 0), kLastNumber));
}

Blob3Lines blobLines(std::string_view content, Blob3Lines::Passed passed) {
    return Blob3Lines(content, blobLineCount(content, passed), passed);
}

Result<BlobPageData> gatherBlobPage(git::GitRepo& repo, const git::ObjId& blobId, uint64_t inMemory) {
    BlobPageData data;
    if (TRY(repo.getObjectSize(blobId)) <= inMemory) {
        auto content = repo.getBlob(blobId, false);
        // A small file may be a delta of a large one, which only the file
        // route below rebuilds.
        if (content || content.error() != Error::ObjectTooLarge) {
            data.content = TRY(std::move(content));
            data.lines = blobLines(data.content);
            data.rowsBytes = rowsCost(data.content, nullptr);
            return data;
        }
    }
    // A body file is what the frame makes for an answer: private, nameless,
    // gone with its last descriptor (here the mapping). Made first, so that
    // even a blob that fits the body's buffer lands in it: that blob may be
    // a delta of a file too large to read whole again.
    const FileDesc fd(TRY(createBodyFile()));
    ResponseBody file(fd.get());
    TRY(repo.writeBlob(blobId, file));
    TRY(file.flush());
    data.mapping = TRY(mapFileReadOnly(file.fd()));
    data.content = data.mapping.text();
    data.lines = blobLines(data.content, releasePassed);
    data.rowsBytes = rowsCost(data.content, releasePassed);
    return data;
}

Blob3Context blobPageContext(const RepoPageFrame& frame, const git::ObjId& commit, std::string_view decodedPath,
                             std::span<const RepoPageCrumb> crumbs, const BlobPageData& data) {
    Blob3Context ctx{filePageContext(frame, commit.id, decodedPath, crumbs)};
    ctx.filelanguage = highlightLanguageOrEmpty(decodedPath);
    ctx.lines = data.lines;
    ctx.blob_content = data.content;
    return ctx;
}

Status renderBlobPage(std::pmr::memory_resource& alloc, Writer& w, const Blob3Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

}  // namespace mk
