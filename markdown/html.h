// html.h: the HTML writer of the Markdown renderer (internal to markdown/).
// formatNode is called once when the tree walk enters a node and once when it
// leaves it, and writes that node's part of the page.
#pragma once

#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "markdown/markdown.h"
#include "markdown/regex.h"
#include "markdown/tree.h"
#include "support/error.h"
#include "support/writer.h"

namespace mk {

struct HtmlFormatter {
    HtmlFormatter(Writer& w, const RenderOptions& o, RegexLog& l, std::pmr::memory_resource* m)
        : out(w), options(o), log(l), mem(m), anchorsUsed(m), anchorCache(m) {}

    Writer& out;
    RenderOptions options;
    RegexLog& log;
    std::pmr::memory_resource* mem;
    bool lastWasNewline = true;  // nothing is written before the first block
    const MarkdownNode* lastCell = nullptr;  // the table cell written last, and its column
    size_t lastCellColumn = 0;
    std::pmr::unordered_set<std::pmr::string> anchorsUsed;
    std::pmr::unordered_map<const MarkdownNode*, std::pmr::string> anchorCache;
};

// Writes the node's opening (entering) or closing part. True when entering
// an Image: its descendants are then written in plain mode, as alt text.
Result<bool> formatNode(HtmlFormatter& f, const MarkdownNode* node, bool entering);

Status writeRaw(HtmlFormatter& f, std::string_view bytes);
Status escapeHtml(HtmlFormatter& f, std::string_view bytes);
Status ensureNewline(HtmlFormatter& f);
Status escapeHref(HtmlFormatter& f, std::string_view url);

// Whether the URL starts with a scheme that must not reach the page. Fails
// closed: a match that cannot be made counts as dangerous. OutOfMemory only
// when the pattern could not be compiled for lack of memory.
Result<bool> isDangerousUrl(std::string_view url, RegexLog& log);
// Its test with a given pattern and options: true on a match and on any
// failure to match (an error, a limit).
Result<bool> matchDangerousUrl(const Regex& re, std::string_view url, RegexLog& log, RegexOptions options);

// The GFM tag filter.
bool isFilteredTag(std::string_view bytes);
Status writeTagFiltered(HtmlFormatter& f, std::string_view bytes);

// The heading's anchor (header anchors only): its text lower-cased, stripped
// of all but letters, marks, numbers, connector punctuation, spaces and
// hyphens, spaces made hyphens, and numbered when already used.
Result<std::string_view> headingAnchor(HtmlFormatter& f, const MarkdownNode* heading);
void collectText(const MarkdownNode* node, std::pmr::string& out);

}  // namespace mk
