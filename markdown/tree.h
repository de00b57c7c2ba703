// tree.h: the Markdown document tree every pass of the renderer works on.
//
// The block parser builds block nodes one line at a time, the inline parser
// hangs inline nodes under paragraphs, headings and table cells, the post
// pass merges and splits text, and the HTML writer reads the result. Every
// node and every buffer it owns comes from the render's memory resource.
//
// Invariants the writer relies on (the parser guarantees them): a TableCell
// sits in a TableRow, a TableRow in a Table whose first child is its header
// row, every row holds one cell per column; a List holds only Items and an
// Item sits only in a List.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

namespace mk {

// Switches read by the passes; constant for the whole system.
struct ParseOptions {
    bool tables = true;
    bool strikethrough = true;
    bool autolinks = true;
    bool smart = false;
};

enum class MarkdownNodeKind : uint8_t {
    Document,
    BlockQuote,
    List,
    Item,
    CodeBlock,
    HtmlBlock,
    Paragraph,
    Heading,
    ThematicBreak,
    Table,
    TableRow,
    TableCell,
    Text,
    SoftBreak,
    LineBreak,
    Code,
    HtmlInline,
    Emph,
    Strong,
    Strikethrough,
    Link,
    Image,
};
inline constexpr unsigned kMarkdownNodeKinds = 22;

// "Document", "BlockQuote", ... "Image"; a value outside the enumeration is
// a bug.
std::string_view kindName(MarkdownNodeKind kind);

enum class ListKind : uint8_t { Bullet, Ordered };
enum class ListDelimiter : uint8_t { Period, Parenthesis };

struct ListData {
    uint32_t markerOffset = 0;  // columns of indentation before the marker
    uint32_t padding = 0;       // columns from the marker's start to the content
    uint32_t start = 1;         // the first number of an ordered list
    ListKind kind = ListKind::Bullet;
    ListDelimiter delimiter = ListDelimiter::Period;
    char bullet = 0;  // '*', '+' or '-'; 0 for ordered lists
    bool tight = false;
};

enum class TableAlignment : uint8_t { None = 0, Left = 1, Center = 2, Right = 3 };
enum class TableRowKind : uint8_t { Header = 0, Body = 1 };

// The payload of the few kinds that carry strings of their own: links and
// images (URL, title), code blocks (info string in `url`) and tables
// (alignments). Kept apart so that the many text nodes stay small.
struct MarkdownNodeExtra {
    explicit MarkdownNodeExtra(std::pmr::memory_resource* mem) : url(mem), title(mem), alignments(mem) {}
    std::pmr::string url;
    std::pmr::string title;
    std::pmr::vector<TableAlignment> alignments;  // Table: one per column
};

struct MarkdownNode {
    explicit MarkdownNode(std::pmr::memory_resource* mem, MarkdownNodeKind k) : alloc(mem), kind(k), content(mem) {}

    std::pmr::memory_resource* alloc;
    MarkdownNodeKind kind;
    bool open = true;
    bool lastLineBlank = false;
    bool tableTried = false;  // Paragraph: a table start failed for it
    uint32_t startLine = 0;

    MarkdownNode* parent = nullptr;
    MarkdownNode* prev = nullptr;
    MarkdownNode* next = nullptr;
    MarkdownNode* first = nullptr;
    MarkdownNode* last = nullptr;

    // One byte list, read by kind: the lines a block took while it is open
    // (for Paragraph, Heading and TableCell the raw inline text, consumed by
    // the inline parser); the literal of Text, Code, HtmlInline, and of
    // CodeBlock and HtmlBlock once closed.
    std::pmr::string content;
    std::pmr::string& literal() { return content; }
    const std::pmr::string& literal() const { return content; }

    // Link, Image, CodeBlock and Table only (made with the node).
    MarkdownNodeExtra* extra = nullptr;
    std::pmr::string& url() { return extra->url; }
    const std::pmr::string& url() const { return extra->url; }
    std::pmr::string& title() { return extra->title; }
    const std::pmr::string& title() const { return extra->title; }
    std::pmr::vector<TableAlignment>& alignments() { return extra->alignments; }
    const std::pmr::vector<TableAlignment>& alignments() const { return extra->alignments; }

    // Payloads, by kind.
    ListData list;                 // List, Item
    uint32_t fenceLength = 0;      // CodeBlock
    uint32_t fenceOffset = 0;      // CodeBlock: bytes of indentation before the fence
    bool fenced = false;           // CodeBlock
    char fenceChar = 0;            // CodeBlock: '`' or '~'
    uint8_t htmlType = 0;          // HtmlBlock: 1 to 7
    uint8_t level = 0;             // Heading: 1 to 6
    bool setext = false;           // Heading
    TableRowKind rowKind = TableRowKind::Header;  // TableRow
};

// A node with empty content, no links, open, start line 0. Throws
// std::bad_alloc when the resource is exhausted (the renderer turns that
// into OutOfMemory at its entry point).
MarkdownNode* newNode(std::pmr::memory_resource* mem, MarkdownNodeKind kind);

// Links `child` as the last child of `parent`.
void appendChild(MarkdownNode* parent, MarkdownNode* child);

// Unlinks `node` from its parent and siblings, fixing the parent's first and
// last child.
void unlinkNode(MarkdownNode* node);

// Moves `node` to be the next sibling of `anchor`, under anchor's parent.
// A broken sibling link around the anchor is a bug.
void insertAfter(MarkdownNode* anchor, MarkdownNode* node);

// Moves `node` to be the previous sibling of `anchor`.
void insertBefore(MarkdownNode* anchor, MarkdownNode* node);

// Releases `node`, everything it owns and its whole subtree, without
// recursion: a tree as deep as the input is long does not deepen the stack.
// The caller unlinks the node first.
void freeNode(MarkdownNode* node);

// The next node of a depth-first walk of the subtree under `top` (`top`
// itself first), entering children before siblings; null at the end.
inline MarkdownNode* nextInDocumentOrder(MarkdownNode* node, const MarkdownNode* top) {
    if (node->first) return node->first;
    while (node != top) {
        if (node->next) return node->next;
        node = node->parent;
    }
    return nullptr;
}

}  // namespace mk
