// filesearch_data.cc: paths of a tree that hold a text.
#include "pages/filesearch_data.h"

#include <algorithm>
#include <cstring>

#include "support/memory.h"
#include "tracing/trace.h"
#include "vimo/filesearch3.h"
#include "vimo/filesearch3_hx.h"

namespace mk {

Result<std::string_view> normaliseFileSearch(std::pmr::memory_resource& mem, std::string_view q) {
    auto* out = static_cast<char*>(tryAllocate(mem, q.size() + 1, 1));
    if (out == nullptr) return Error::OutOfMemory;
    size_t n = 0;
    for (char c : q) {
        if (c == '\\') c = '/';
        if (c == '/' && n > 0 && out[n - 1] == '/') continue;
        out[n++] = c;
    }
    std::string_view s(out, n);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

Result<FileSearchData> gatherFileSearch(git::GitRepo& repo, const git::ObjId& tree, std::string_view search,
                                        size_t limit) {
    SpanScope span(MK_HERE);
    std::pmr::memory_resource& mem = *repo.resource();
    FileSearchData out(&mem);
    if (search.empty()) return out;
    const git::Tree* root = TRY(repo.getTreeUnwrap(tree, true));
    git::TreeWalker walker(repo, *root);
    for (;;) {
        auto item = TRY(walker.next());
        if (!item) break;
        if (item->entry->type == git::ObjectType::tree) continue;
        if (item->path.find(search) == std::string_view::npos) continue;
        if (out.paths.size() >= limit) {
            ++out.overflow_count;
            continue;
        }
        auto* copy = static_cast<char*>(tryAllocate(mem, item->path.size() + 1, 1));
        if (copy == nullptr) return Error::OutOfMemory;
        std::memcpy(copy, item->path.data(), item->path.size());
        FileSearchHit hit;
        hit.path = std::string_view(copy, item->path.size());
        const size_t slash = hit.path.rfind('/');
        hit.folder = slash == std::string_view::npos ? std::string_view() : hit.path.substr(0, slash + 1);
        hit.submodule = item->entry->type == git::ObjectType::commit;
        out.paths.push_back(hit);
    }
    std::stable_sort(out.paths.begin(), out.paths.end(),
                     [](const FileSearchHit& a, const FileSearchHit& b) { return a.path.size() < b.path.size(); });
    return out;
}

Filesearch3Context fileSearchPageContext(const RepoPageFrame& frame, std::string_view search,
                                         const FileSearchData& data) {
    Filesearch3Context ctx{repoPageContext(frame)};
    ctx.search = search;
    ctx.paths = data.paths;
    ctx.overflow_count = data.overflow_count;
    return ctx;
}

Status renderFileSearchPage(std::pmr::memory_resource& alloc, Writer& w, const Filesearch3Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

Status renderFileSearchHx(std::pmr::memory_resource& alloc, Writer& w, const Filesearch3Context& ctx) {
    return vimo::compile(alloc, w, Filesearch3HxContext{ctx});
}

}  // namespace mk
