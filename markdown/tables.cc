// tables.cc: GFM tables. A paragraph followed by a delimiter row becomes a
// table whose header row is made from the paragraph; the lines after it are
// body rows until one is not a row or starts another block.
#include <algorithm>

#include "markdown/parser.h"

namespace mk {

namespace {

using K = MarkdownNodeKind;

// Short body rows are padded with empty cells. A table of many columns and
// many one-cell rows would turn a small README into a huge page, so the
// empty cells the document may add are counted, over all its tables
// together; past the budget a short row ends its table instead. The budget
// grows with the input (one cell per byte) between a floor that no real
// table reaches and a ceiling that keeps the tree well inside a request's
// memory.
constexpr size_t kMinPaddedCells = size_t(1) << 16;
constexpr size_t kMaxPaddedCells = size_t(1) << 19;

size_t paddedCellBudget(const BlockParser& p) { return std::clamp(p.totalSize, kMinPaddedCells, kMaxPaddedCells); }

bool isCellSpace(char c) { return c == ' ' || c == '\t' || c == '\x0b' || c == '\x0c'; }

std::string_view trimAscii(std::string_view s) {
    while (!s.empty() && isAsciiSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && isAsciiSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

// (?:(\\.|[^|\r\n])*): bytes other than "|" and line endings, a backslash
// taking the next byte (anything but a line feed, as "." does) with it. The
// pattern recursed once per byte; the greedy walk below is the match PCRE
// returns, since nothing follows the repeat.
size_t scanTableCell(std::string_view t) {
    size_t i = 0;
    while (i < t.size()) {
        char c = t[i];
        if (c == '\\' && i + 1 < t.size() && t[i + 1] != '\n') {
            i += 2;
        } else if (c == '|' || c == '\r' || c == '\n') {
            break;
        } else {
            ++i;
        }
    }
    return i;
}

// \|[ \t\x0b\x0c]*(?:\r?\n)?
size_t scanTableCellEnd(std::string_view t) {
    if (t.empty() || t[0] != '|') return 0;
    size_t i = 1;
    while (i < t.size() && isCellSpace(t[i])) ++i;
    if (i < t.size() && t[i] == '\n') return i + 1;
    if (i + 1 < t.size() && t[i] == '\r' && t[i + 1] == '\n') return i + 2;
    return i;
}

// [ \t\x0b\x0c]*(?:\r?\n)
size_t scanTableRowEnd(std::string_view t) {
    size_t i = 0;
    while (i < t.size() && isCellSpace(t[i])) ++i;
    if (i < t.size() && t[i] == '\n') return i + 1;
    if (i + 1 < t.size() && t[i] == '\r' && t[i + 1] == '\n') return i + 2;
    return 0;
}

// \|?(?:[ \t\x0b\x0c]*:?-+:?[ \t\x0b\x0c]*)(?:\|(?:[ \t\x0b\x0c]*:?-+:?[ \t\x0b\x0c]*))*\|?[ \t\x0b\x0c]*(?:\r?\n)
// as a walk: the pattern's repeat recursed once per column.
bool scanTableDelimiterRow(std::string_view t) {
    size_t n = t.size();
    auto cell = [&](size_t i) -> size_t {  // end of a delimiter cell at i, or 0
        while (i < n && isCellSpace(t[i])) ++i;
        if (i < n && t[i] == ':') ++i;
        size_t dashes = i;
        while (i < n && t[i] == '-') ++i;
        if (i == dashes) return 0;
        if (i < n && t[i] == ':') ++i;
        while (i < n && isCellSpace(t[i])) ++i;
        return i;
    };
    size_t i = 0;
    size_t e = 0;
    if (n > 0 && t[0] == '|') e = cell(1);
    if (e == 0) e = cell(0);
    if (e == 0) return false;
    i = e;
    while (i < n && t[i] == '|') {
        size_t next = cell(i + 1);
        if (next == 0) break;
        i = next;
    }
    if (i < n && t[i] == '|') ++i;
    while (i < n && isCellSpace(t[i])) ++i;
    if (i < n && t[i] == '\n') return true;
    return i + 1 < n && t[i] == '\r' && t[i + 1] == '\n';
}

size_t parseTableRow(std::string_view text, std::pmr::vector<std::pmr::string>* cells) {
    size_t offset = !text.empty() && text[0] == '|' ? 1 : 0;
    size_t taken = 0;
    size_t cellLen = 0;
    size_t endLen = 0;
    do {
        std::string_view rest = text.substr(offset);
        cellLen = scanTableCell(rest);
        endLen = scanTableCellEnd(rest.substr(cellLen));
        if (cellLen > 0 || endLen > 0) {
            ++taken;
            if (cells) {
                std::string_view raw = rest.substr(0, cellLen);
                std::pmr::string cell(cells->get_allocator());
                cell.reserve(raw.size());
                for (size_t i = 0; i < raw.size(); ++i) {
                    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '|') continue;
                    cell.push_back(raw[i]);
                }
                std::string_view trimmed = trimAscii(cell);
                cells->emplace_back(trimmed);
            }
        }
        offset += cellLen + endLen;
        if (endLen == 0) {
            endLen = scanTableRowEnd(text.substr(offset));
            offset += endLen;
        }
    } while ((cellLen > 0 || endLen > 0) && offset < text.size());
    if (offset == text.size() && taken > 0) return taken;
    if (cells) cells->clear();
    return 0;
}

bool tableContinues(BlockParser& p, MarkdownNode* table, std::string_view line) {
    std::string_view rest = p.firstNonspace < line.size() ? line.substr(p.firstNonspace) : std::string_view();
    size_t cells = parseTableRow(rest, nullptr);
    if (cells == 0) return false;
    size_t columns = table->alignments().size();
    if (cells < columns && p.paddedCells + (columns - cells) > paddedCellBudget(p)) return false;
    return true;
}

MarkdownNode* tryTableBodyRow(BlockParser& p, MarkdownNode* table, std::string_view line) {
    if (p.blank) return nullptr;
    std::pmr::vector<std::pmr::string> cells(p.mem);
    if (!parseTableRow(line.substr(p.firstNonspace), &cells)) return nullptr;
    MarkdownNode* row = addChild(p, table, K::TableRow);
    row->rowKind = TableRowKind::Body;
    size_t columns = table->alignments().size();
    for (size_t i = 0; i < columns; ++i) {
        MarkdownNode* cell = addChild(p, row, K::TableCell);
        cell->open = false;  // complete; rows never continue, so nothing walks into it
        if (i < cells.size()) cell->content = std::move(cells[i]);
        else ++p.paddedCells;
    }
    advanceColumns(p, line, line.size() - 1 - p.offset, false);
    return row;
}

MarkdownNode* tryTableStart(BlockParser& p, MarkdownNode* paragraph, std::string_view line,
                            MarkdownNode*& lastMatched) {
    std::string_view rest = line.substr(p.firstNonspace);
    if (!scanTableDelimiterRow(rest)) return nullptr;
    std::pmr::vector<std::pmr::string> header(p.mem);
    if (!parseTableRow(paragraph->content, &header)) {
        paragraph->tableTried = true;
        return nullptr;
    }
    std::pmr::vector<std::pmr::string> delimiters(p.mem);
    if (!parseTableRow(rest, &delimiters) || delimiters.size() != header.size()) {
        paragraph->tableTried = true;
        return nullptr;
    }
    MarkdownNode* table = newNode(p.mem, K::Table);
    table->startLine = p.lineNumber;
    table->alignments().reserve(delimiters.size());
    for (const std::pmr::string& d : delimiters) {
        TableAlignment a = TableAlignment::None;
        if (!d.empty() && d.front() == ':') a = d.size() > 1 && d.back() == ':' ? TableAlignment::Center : TableAlignment::Left;
        else if (!d.empty() && d.back() == ':') a = TableAlignment::Right;
        table->alignments().push_back(a);
    }
    insertAfter(paragraph, table);
    MarkdownNode* row = addChild(p, table, K::TableRow);
    row->rowKind = TableRowKind::Header;
    for (std::pmr::string& text : header) {
        MarkdownNode* cell = addChild(p, row, K::TableCell);
        cell->open = false;
        cell->content = std::move(text);
    }
    advanceColumns(p, line, line.size() - 1 - p.offset, false);

    // The paragraph is gone: whoever named it now names its parent, which
    // is where the table stands.
    MarkdownNode* parent = paragraph->parent;
    unlinkNode(paragraph);
    paragraph->open = false;
    p.toFree.push_back(paragraph);
    if (lastMatched == paragraph) lastMatched = parent;
    if (p.current == paragraph) p.current = parent;
    return table;
}

}  // namespace mk
