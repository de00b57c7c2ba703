// blob_data.cc: a file as numbered lines for the blob page.
#include "pages/blob_data.h"

#include <cstring>
#include <limits>

#include "pages/highlight.h"
#include "vimo/blob3.h"

namespace mk {

std::pmr::vector<Blob3Line> splitBlobLines(std::pmr::memory_resource* mem, std::string_view content) {
    std::pmr::vector<Blob3Line> lines(mem);
    constexpr uint32_t kLastNumber = std::numeric_limits<uint32_t>::max() - 1;
    size_t start = 0;
    uint32_t number = 0;
    while (start < content.size() && number < kLastNumber) {
        const void* nl = std::memchr(content.data() + start, '\n', content.size() - start);
        const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - content.data()) : content.size();
        lines.push_back({++number, content.substr(start, end - start)});
        start = end + 1;
    }
    return lines;
}

Blob3Context blobPageContext(const RepoPageFrame& frame, const git::ObjId& commit, std::string_view decodedPath,
                             std::span<const RepoPageCrumb> crumbs, std::span<const Blob3Line> lines,
                             std::string_view content) {
    Blob3Context ctx{repoPageContext(frame)};
    std::memcpy(ctx.startid_commit.id.data(), commit.id.data(), 40);
    ctx.obj_path = decodedPath;
    ctx.filelanguage = highlightLanguageOrEmpty(decodedPath);
    setFileCrumbs(ctx, crumbs);
    ctx.lines = lines;
    ctx.blob_content = content;
    return ctx;
}

Status renderBlobPage(std::pmr::memory_resource& alloc, Writer& w, const Blob3Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

}  // namespace mk
