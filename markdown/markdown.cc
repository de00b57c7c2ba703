// markdown.cc: the renderer's entry point and pipeline: line splitting, the
// block pass, finishDocument (inlines), the post pass (text merging and
// extended autolinks) and the HTML walk.
#include "markdown/markdown.h"

#include <algorithm>
#include <new>

#include "markdown/html.h"
#include "markdown/parser.h"
#include "support/costly.h"
#include "support/memory.h"
#include "support/utf8.h"
#include "tracing/trace.h"

namespace mk {

namespace {

using K = MarkdownNodeKind;

// The length of the well-formed UTF-8 sequence at `i`, or 0 for a byte that
// does not start one.
size_t wellFormedLength(std::string_view text, size_t i) {
    Utf8Iterator it{text, i};
    auto piece = nextUtf8Sequence(it);
    if (!piece || isReplacedByte(text, *piece)) return 0;
    return piece->size();
}

// Hands the text to the block parser line by line. NUL bytes and every byte
// that does not begin a well-formed UTF-8 sequence are replaced by U+FFFD
// here, so every later pass (and PCRE, which then skips its own check) sees
// valid UTF-8. Lines are handed over in place unless a replacement made a
// copy necessary.
Status splitLines(BlockParser& p, std::string_view text) {
    std::pmr::string buffer(p.mem);
    size_t n = text.size();
    size_t s = 0;
    size_t i = 0;
    auto replace = [&] {
        buffer.append(text.substr(s, i - s));
        buffer.append(kReplacementCharacter);
        s = i = i + 1;
    };
    unsigned lines = 0;
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x80) {
            ++i;
        } else if (c == '\n' || c == '\r') {
            // A README costly to render asks for a place among the costly
            // once it has cost more than a cheap page (support/costly.h).
            if (++lines % 256 == 0) TRY(costlyCheckpoint());
            if (buffer.empty()) {
                TRY(parseBlocks(p, text.substr(s, i - s + (c == '\n' ? 1 : 0))));
            } else {
                buffer.append(text.substr(s, i - s));
                TRY(parseBlocks(p, buffer));
                buffer.clear();
            }
            ++i;
            if (c == '\r' && i < n && text[i] == '\n') ++i;
            s = i;
        } else if (c == 0) {
            replace();
        } else if (c < 0x80) {
            ++i;
        } else if (size_t len = wellFormedLength(text, i)) {
            i += len;
        } else {
            replace();
        }
    }
    if (s < n) {
        if (buffer.empty()) {
            TRY(parseBlocks(p, text.substr(s)));
        } else {
            buffer.append(text.substr(s));
            TRY(parseBlocks(p, buffer));
        }
    } else if (!buffer.empty()) {
        TRY(parseBlocks(p, buffer));
    }
    return {};
}

MarkdownNode* skipSubtree(MarkdownNode* n, const MarkdownNode* top) {
    while (n != top) {
        if (n->next) return n->next;
        n = n->parent;
    }
    return nullptr;
}

// Adjacent text nodes become one, then extended autolinks are looked for in
// each; link and image texts are left alone.
Status postPass(BlockParser& p) {
    MarkdownNode* n = p.root;
    for (unsigned nodes = 0; n; ++nodes) {
        if (nodes % 256 == 0) TRY(costlyCheckpoint());
        if (n->kind == K::Text) {
            while (n->next && n->next->kind == K::Text) {
                MarkdownNode* victim = n->next;
                n->literal().append(victim->literal());
                unlinkNode(victim);
                freeNode(victim);
            }
            extendedAutolinks(p, n);
            n = skipSubtree(n, p.root);
        } else if (n->kind == K::Link || n->kind == K::Image) {
            n = skipSubtree(n, p.root);
        } else {
            n = nextInDocumentOrder(n, p.root);
        }
    }
    return {};
}

// An image's description, written as its alt text: the literals of text,
// code and raw HTML, a space for each line break, nothing else.
Status writePlain(HtmlFormatter& f, const MarkdownNode* image) {
    for (const MarkdownNode* n = image->first; n; n = nextInDocumentOrder(const_cast<MarkdownNode*>(n), image)) {
        switch (n->kind) {
            case K::Text:
            case K::Code:
            case K::HtmlInline: TRY(escapeHtml(f, n->literal())); break;
            case K::SoftBreak:
            case K::LineBreak:
                TRY(writeRaw(f, " "));
                f.lastWasNewline = false;
                break;
            default: break;
        }
    }
    return {};
}

// Enters and leaves every node in document order, following the tree's own
// links, so the depth of the tree never deepens the call stack.
Status writeHtml(HtmlFormatter& f, const MarkdownNode* root) {
    const MarkdownNode* n = root;
    bool entering = true;
    for (unsigned steps = 0;; ++steps) {
        if (steps % 256 == 0) TRY(costlyCheckpoint());
        if (entering) {
            bool plain = TRY(formatNode(f, n, true));
            if (plain) {
                TRY(writePlain(f, n));
                entering = false;
            } else if (n->first) {
                n = n->first;
            } else {
                entering = false;
            }
            continue;
        }
        TRY(formatNode(f, n, false));
        if (n == root) break;
        if (n->next) {
            n = n->next;
            entering = true;
        } else {
            n = n->parent;
        }
    }
    return {};
}

// Releases the tree and the nodes a line left pending, on every way out.
struct TreeRelease {
    BlockParser& p;
    ~TreeRelease() {
        for (MarkdownNode* n : p.toFree) freeNode(n);
        p.toFree.clear();
        if (p.root) freeNode(p.root);
    }
};

}  // namespace

Status renderMarkdown(std::pmr::memory_resource& mem, std::string_view text, Writer& out) {
    return renderMarkdown(mem, text, out, RenderOptions{});
}

Status renderMarkdown(std::pmr::memory_resource& mem, std::string_view text, Writer& out,
                      const RenderOptions& options) {
    SpanScope span(MK_HERE);
    return catchOutOfMemory([&]() -> Status {
        // The render's many small nodes and strings come from an arena
        // whose few large blocks are taken from `mem` and given back to it
        // in one piece at the end: the per-request allocator maps a page for
        // every small slab, and that mapping, not the parsing, was most of
        // the time of a render.
        size_t initial = std::clamp<size_t>(text.size() * 2, 16 << 10, 4 << 20);
        std::pmr::monotonic_buffer_resource arena(initial, &mem);
        BlockParser p(&arena);
        TreeRelease release{p};
        p.root = newNode(&arena, K::Document);
        p.current = p.root;
        p.totalSize = text.size();
        TRY(splitLines(p, text));
        TRY(finishDocument(p));
        TRY(postPass(p));
        HtmlFormatter f(out, options, p.regexLog, &arena);
        TRY(writeHtml(f, p.root));
        return {};
    });
}

}  // namespace mk
