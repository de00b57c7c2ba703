// commit_text.h: how much of a commit's own texts (its message, its
// author's and committer's names and addresses) a page writes. git takes a
// commit whose message, or a name, is most of a push; written whole, and
// escaped at up to six bytes a byte, one such commit would make its page,
// or every list that shows it, megabytes long. The bounds are far past any
// text written by hand, so that a commit anyone wrote is shown whole; past
// them a page writes the start and says it is cut.
//
//   const std::string_view line = shownPrefix(subject, kShownSubjectBytes);
//   row.message_line = TRY(rowText(mem, messageLine(message), kShownSubjectBytes));
#pragma once

#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <string_view>

#include "support/error.h"
#include "support/memory.h"
#include "templates/lib/escape.h"

namespace mk {

// The first line of a message: a heading, a row of a list.
inline constexpr size_t kShownSubjectBytes = size_t(4) << 10;
// The rest of the message, on the commit page.
inline constexpr size_t kShownMessageBytes = size_t(64) << 10;
// Each name, and each address.
inline constexpr size_t kShownPersonBytes = size_t(1) << 10;
// What a row of a list writes of a subject, and of each name and address,
// counted once escaped: past every line written by hand that a row shows
// whole, and a row's whole cost stays about a kilobyte whatever the text
// (a subject of "&" escapes to five times its size).
inline constexpr size_t kRowSubjectBytes = 512;
inline constexpr size_t kRowPersonBytes = 128;
// A history row has two cells more than the others: links to the commit's
// change to the file and to the file as it left it, each with its icon and
// title, about 550 bytes with a short name and path. Its commit's texts are
// cut at the same bounds as in the log, so that a commit reads the same on
// both lists (a first line in a script of three bytes a character is whole
// on both); the links add a fixed amount to every row, so a history row
// still costs a bounded amount whatever its commit's texts are, and a page
// of rows a bounded multiple of it.
inline constexpr size_t kHistoryRowLinksBytes = 576;
// The address is written twice (the cell's title, the avatar's text), the
// name once.
inline constexpr size_t kHistoryRowTextsBytes = kRowSubjectBytes + 3 * kRowPersonBytes;
static_assert(kHistoryRowLinksBytes + kHistoryRowTextsBytes <= size_t(3) << 9,
              "a history row costs at most a kilobyte and a half");

// The longest start of `text` of at most `bytes` bytes that does not end
// inside a UTF-8 sequence: cut in the middle of one, the page would show a
// replacement character that the text does not hold.
inline std::string_view shownPrefix(std::string_view text, size_t bytes) {
    if (text.size() <= bytes) return text;
    size_t end = bytes;
    // At most three continuation bytes follow a lead; a longer run is no
    // sequence, and is cut where the bound falls.
    for (size_t back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back)
        --end;
    if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = bytes;
    return text.substr(0, end);
}

// The longest start of `text`, ending at a character's end, that the page
// writes in at most `bytes` bytes once escaped. Reads at most what it keeps
// and one character more, so a text of megabytes costs no more than a short
// one.
inline std::string_view writtenPrefix(std::string_view text, size_t bytes) {
    // Most texts are short and plain: one pass of the escaper's own count
    // settles them. It never counts less than the text's bytes, so the
    // pass is only made over a text that may fit.
    if (text.size() <= bytes && vimo::escapedSize(text) <= bytes) return text;
    uint64_t written = 0;
    for (size_t at = 0;;) {
        const vimo::Utf8Step step = vimo::utf8StepAt(text, at);
        if (step.advance == 0) return text;
        written += vimo::escapedSize(step.bytes);
        if (written > bytes) return text.substr(0, at);
        at += step.advance;
    }
}

// What a row of a list shows of `text`: the text itself when it writes
// within `bytes` escaped, else its writtenPrefix and "…", in `mem`.
inline Result<std::string_view> rowText(std::pmr::memory_resource& mem, std::string_view text, size_t bytes) {
    const std::string_view start = writtenPrefix(text, bytes);
    if (start.size() == text.size()) return text;
    constexpr std::string_view kMark = "…";
    auto* p = static_cast<char*>(tryAllocate(mem, start.size() + kMark.size(), 1));
    if (p == nullptr) return Error::OutOfMemory;
    std::memcpy(p, start.data(), start.size());
    std::memcpy(p + start.size(), kMark.data(), kMark.size());
    return std::string_view(p, start.size() + kMark.size());
}

}  // namespace mk
