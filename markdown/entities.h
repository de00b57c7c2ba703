// entities.h: the HTML named character references, and the reverse lookup
// the page escaper uses to pick a name for a code point.
//
// The table is the HTML Living Standard's list (2231 names) in byte order of
// the names, so upper-case names come before lower-case ones and a legacy
// name without ";" sits right before the same name with it. Markdown decodes
// references through it; the page escaper reads it backwards.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace mk {

struct Entity {
    std::string_view name;        // as written in HTML: "&AMP;", "&AMP", "&NotEqualTilde;"
    std::string_view characters;  // the replacement text, UTF-8
    char32_t first;               // first code point
    char32_t second;              // second code point when `hasSecond`, else 0
    bool hasSecond;               // 93 names stand for two code points
};

struct EntityIndexEntry {
    char32_t codepoint;
    uint16_t entity;  // position in entityTable()
};

// All 2231 names, in byte order.
std::span<const Entity> entityTable();

// For each code point that a single-code-point name ending in ";" stands
// for, the position of the first such name in table order; sorted by code
// point. entityForCodepoint uses it instead of scanning the table.
std::span<const EntityIndexEntry> entityCodepointIndex();

// True for the 87 characters that the escaper writes as themselves without
// looking for a name: line feed, blank, ASCII letters and digits, the grave
// accent and ! # % ' ( ) * + , - . / : = ? @ [ ] _ { | }.
bool isEscapePassThrough(char32_t c);

// The first entry in table order whose name ends in ";", that stands for
// `c` alone; nullptr for the pass-through characters and for a code point
// without such a name ("~", control characters, most CJK and emoji).
// Returns the same entry as a scan of entityTable() from the top.
const Entity* entityForCodepoint(char32_t c);

}  // namespace mk
