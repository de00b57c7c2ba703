// markdown_fuzz.cc: libFuzzer target for the Markdown renderer.
//
// Built by the fuzz build (see CMakeLists.txt):
//   cmake --build build-fuzz --target markdown_fuzz
//   mkdir -p build-fuzz/markdown-corpus
//   build-fuzz/markdown_fuzz -max_total_time=600 -max_len=65536 build-fuzz/markdown-corpus \
//       markdown/testdata
//
// The first byte picks the options (server's, unsafe, unsafe with the tag
// filter, header anchors); the rest is the document. Besides crashes and
// sanitizer reports it checks what holds for any input: the render
// succeeds, its output is valid UTF-8, and with the server's options every
// "<" in it opens one of the writer's own tags or the omitted-HTML comment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory_resource>
#include <string_view>

#include "markdown/markdown.h"
#include "support/utf8.h"
#include "support/writer.h"

namespace {

bool writerTagAt(std::string_view html, size_t at) {
    static constexpr std::string_view kTags[] = {
        "<p>", "</p>", "<h1>", "</h1>", "<h2>", "</h2>", "<h3>", "</h3>", "<h4>", "</h4>", "<h5>", "</h5>",
        "<h6>", "</h6>", "<blockquote>", "</blockquote>", "<ul>", "</ul>", "<ol>", "<ol start=\"", "</ol>",
        "<li>", "</li>", "<pre>", "</pre>", "<code>", "<code class=\"", "</code>", "<em>", "</em>", "<strong>",
        "</strong>", "<del>", "</del>", "<a href=\"", "</a>", "<img src=\"", "<img loading=\"lazy\" src=\"", "<hr />", "<br />", "<table>",
        "</table>", "<thead>", "</thead>", "<tbody>", "</tbody>", "<tr>", "</tr>", "<th", "</th>", "<td",
        "</td>", "<!-- raw HTML omitted -->"};
    std::string_view rest = html.substr(at);
    for (std::string_view t : kTags) {
        if (rest.starts_with(t)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
    mk::RenderOptions options;
    switch (data[0] % 4) {
        case 0: break;
        case 1: options.unsafe = true; break;
        case 2:
            options.unsafe = true;
            options.tagFilter = true;
            break;
        default:
            options.headerAnchors = true;
            options.lazyImages = true;
            options.hardBreaks = true;
            break;
    }
    std::pmr::monotonic_buffer_resource mem;
    mk::StringWriter out;
    mk::Status s = mk::renderMarkdown(mem, doc, out, options);
    if (!s) abort();
    if (!mk::isValidUtf8(out.out)) abort();
    if (!options.unsafe) {
        for (size_t at = out.out.find('<'); at != std::string::npos; at = out.out.find('<', at + 1)) {
            if (!writerTagAt(out.out, at)) abort();
        }
    }
    return 0;
}
