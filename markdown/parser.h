// parser.h: the renderer's internal interfaces between its passes: the block
// parser's state, link reference definitions and the scanners shared by the
// block and inline parsers. Not for use outside markdown/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "markdown/regex.h"
#include "markdown/tree.h"
#include "support/error.h"

namespace mk {

// Whether a piece that nextUtf8Sequence returned for `text` stands for an
// ill-formed byte. Such a piece is the replacement character, which lies
// outside the text; its address is not compared with the constant's, since
// copies of one literal need not share an address across files.
inline bool isReplacedByte(std::string_view text, std::string_view piece) {
    return piece.data() < text.data() || piece.data() >= text.data() + text.size();
}

// --- Link reference definitions ----------------------------------------------

struct Reference {
    std::pmr::string url;
    std::pmr::string title;
};

// Normalised label to definition; the first definition of a label wins.
// The budget bounds how many bytes of URL and title reference links may copy
// into one document, so a few definitions cannot blow up the page.
struct ReferenceMap {
    explicit ReferenceMap(std::pmr::memory_resource* mem) : map(mem) {}
    std::pmr::unordered_map<std::pmr::string, Reference> map;
    size_t budgetMax = 0;
    size_t budgetUsed = 0;
};

// --- Block parser ------------------------------------------------------------

// The deepest nesting of block quotes and list items; a marker that would
// open one more is text. Real documents stay far below it.
constexpr size_t kMaxNesting = 32;

struct BlockParser {
    explicit BlockParser(std::pmr::memory_resource* m) : mem(m), refs(m), lineCopy(m), toFree(m) {}

    std::pmr::memory_resource* mem;
    ReferenceMap refs;
    MarkdownNode* root = nullptr;
    MarkdownNode* current = nullptr;
    ParseOptions options;
    RegexLog regexLog;
    uint32_t lineNumber = 0;
    size_t totalSize = 0;

    // Per line.
    size_t offset = 0;
    size_t column = 0;
    size_t firstNonspace = 0;
    size_t firstNonspaceColumn = 0;
    size_t indent = 0;
    bool blank = false;
    bool partiallyConsumedTab = false;
    size_t thematicBreakKillPos = 0;

    // Block quotes and list items that hold the line's container. Each line
    // walks every open container, and a blank line continues every open
    // list item, so nesting is capped at kMaxNesting: without the cap a
    // short run of nested markers followed by many blank lines costs their
    // product.
    size_t depth = 0;

    // Empty cells added to short body rows, counted over the whole document
    // (see kMaxPaddedCells in tables.cc).
    size_t paddedCells = 0;

    // Open blocks examined by the block pass, summed over all lines: the
    // pass's work, which the caps keep proportional to the input.
    uint64_t blocksVisited = 0;

    // A line that did not end with a line feed, copied with one appended.
    std::pmr::string lineCopy;
    // Paragraphs removed during a line (emptied by their definitions,
    // replaced by a table). Released when the line is done, so that no node
    // made later on the same line can take the address a pointer of this
    // line's walk still holds.
    std::pmr::vector<MarkdownNode*> toFree;
};

// Parses one line (with or without its line feed).
Status parseBlocks(BlockParser& p, std::string_view line);

// Closes `node` and returns its parent (null for the root).
MarkdownNode* finalizeBlock(BlockParser& p, MarkdownNode* node);

// Adds a child of `kind` to `container`, closing containers that cannot
// hold it; the new node starts at the current line.
MarkdownNode* addChild(BlockParser& p, MarkdownNode* container, MarkdownNodeKind kind);

// The new-block step (block starts, tables); returns the line's container.
// `lastMatched` is updated when the node it names is replaced.
Result<MarkdownNode*> openNewBlocks(BlockParser& p, std::string_view line, MarkdownNode*& lastMatched,
                                    bool allMatched);

void skipIndent(BlockParser& p, std::string_view line);
void advanceColumns(BlockParser& p, std::string_view line, size_t count, bool columns);

// --- Block starts ------------------------------------------------------------

// Length of the line without trailing white space and closing "#" run.
size_t chopClosingHashes(std::string_view line);

struct ListMarker {
    size_t length;
    ListData data;
};
std::optional<ListMarker> scanListMarker(std::string_view line, size_t pos, bool interruptsParagraph);

// Whether a line (from its first non-space byte) ends an HTML block of type
// 1 to 5.
bool htmlBlockEnds(int type, std::string_view rest);

// The thematic-break test on the rest of a line.
bool scanThematicBreak(std::string_view rest);

// HTML tag scanners shared by HTML block type 7 and inline raw HTML. Each
// reads the text after "<" and gives the length it spans or nothing.
std::optional<size_t> scanOpenTag(std::string_view text);
std::optional<size_t> scanClosingTag(std::string_view text);
// The start of HTML block type 7: an open or closing tag alone on its line
// (from "<").
bool scanHtmlBlockType7(std::string_view rest);

// --- Tables ------------------------------------------------------------------

// Splits a table row into its cells (appended to `cells` when given); the
// number of cells, 0 when the text is not a row.
size_t parseTableRow(std::string_view text, std::pmr::vector<std::pmr::string>* cells);
bool scanTableDelimiterRow(std::string_view rest);
// Continuation of an open table: the line is a row that the table may take.
bool tableContinues(BlockParser& p, MarkdownNode* table, std::string_view line);
// Body row and table start steps of the new-block step; each returns the new
// container, or null when it opened nothing.
MarkdownNode* tryTableBodyRow(BlockParser& p, MarkdownNode* table, std::string_view line);
MarkdownNode* tryTableStart(BlockParser& p, MarkdownNode* paragraph, std::string_view line,
                            MarkdownNode*& lastMatched);

// The cell scanner: length of the cell at the start of `text`.
size_t scanTableCell(std::string_view text);
size_t scanTableCellEnd(std::string_view text);
size_t scanTableRowEnd(std::string_view text);

// --- References and text cleaning ---------------------------------------------

bool isAsciiPunctuation(unsigned char c);
inline bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Removes the definitions at the start of `content`; whether content remains.
bool resolveReferenceDefinitions(BlockParser& p, std::pmr::string& content);

std::optional<std::string_view> scanLinkLabel(std::string_view text, size_t& pos);
struct LinkDestination {
    std::string_view destination;
    size_t length;
};
std::optional<LinkDestination> scanLinkDestination(std::string_view text);
// Length of a link title at the start of `text` (with its delimiters).
std::optional<size_t> scanLinkTitle(std::string_view text);
void skipSpacesAndLineEnd(std::string_view text, size_t& pos);

std::pmr::string normalizeLinkLabel(std::pmr::memory_resource* mem, std::string_view label);

// Decodes an entity or numeric reference at the start of `text` (the bytes
// after "&"); the length used, or absent.
std::optional<size_t> decodeEntity(std::string_view text, std::pmr::string& out);
void appendDecodedEntities(std::string_view text, std::pmr::string& out);
std::pmr::string decodeEntities(std::pmr::memory_resource* mem, std::string_view text);
void appendWithoutBackslashEscapes(std::string_view text, std::pmr::string& out);
std::pmr::string cleanUrl(std::pmr::memory_resource* mem, std::string_view text);
std::pmr::string cleanTitle(std::pmr::memory_resource* mem, std::string_view text);
void writeCodepoint(char32_t cp, std::pmr::string& out);

// --- Inlines -----------------------------------------------------------------

// Closes the open blocks and parses every paragraph's, heading's and table
// cell's inline content.
Status finishDocument(BlockParser& p);

// Unicode classes of the emphasis and autolink rules.
bool isUnicodeWhitespace(char32_t c);
bool isUnicodePunctuation(char32_t c);


// Raw inline HTML: the text after "<"; the length matched. The inline parser
// runs the same scanners with memos of failed scans.
std::optional<size_t> scanRawHtml(std::string_view text);

// The e-mail autolink scanner: the text after "<"; the length up to and
// including ">".
std::optional<size_t> scanEmailAutolink(std::string_view text);

// --- Post pass ---------------------------------------------------------------

// Finds the first extended autolink in a text node and splits it there.
void extendedAutolinks(BlockParser& p, MarkdownNode* text);

}  // namespace mk
