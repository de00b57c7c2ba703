// markdown.h: README rendering. CommonMark with the GFM table,
// strikethrough and extended-autolink extensions, to HTML.
//
// The server renders with every option off: raw HTML in the document is
// never copied into the page (each piece becomes the comment
// "<!-- raw HTML omitted -->"), and link and image targets that begin with
// "javascript:", "vbscript:", "file:" or "data:" (other than data:png, gif,
// jpeg and webp) are written as an empty attribute.
//
//   StringWriter out;
//   Status s = renderMarkdown(mem, readme, out);   // "<h1>Title</h1>\n..."
//
// Any bytes are accepted: NUL and every ill-formed UTF-8 sequence become
// U+FFFD. Time and memory grow about linearly with the input, and no input
// deepens the call stack beyond a fixed bound. To keep them so, block quotes
// and list items nest at most 32 deep (a deeper marker is text), and the
// empty cells that pad short table rows are bounded for the whole document.
#pragma once

#include <memory_resource>
#include <string_view>

#include "support/error.h"
#include "support/writer.h"

namespace mk {

// The writer's settings. Every flag is off in the server; tests turn them on
// to compare with reference renderings.
struct RenderOptions {
    std::string_view anchorText;  // written inside each heading's anchor link
    bool hardBreaks = false;      // a soft break is written "<br />\n"
    bool unsafe = false;          // raw HTML and dangerous URLs are written as they are
    bool headerAnchors = false;   // headings get an anchor link with a unique id
    bool lazyImages = false;      // images get loading="lazy"
    bool tagFilter = false;       // with unsafe: the GFM tag filter on raw HTML
};

// Renders `text` to HTML on `out`: only the document itself, nothing before
// its first block or after its last. All memory comes from `mem`. Errors:
// OutOfMemory (the output may hold a prefix of the page), and the writer's
// own errors, returned at once. Traced as the span "renderMarkdown".
Status renderMarkdown(std::pmr::memory_resource& mem, std::string_view text, Writer& out);
Status renderMarkdown(std::pmr::memory_resource& mem, std::string_view text, Writer& out,
                      const RenderOptions& options);

}  // namespace mk
