// diff_rows.cc: the rows of a diff section.
#include "repo/diff_rows.h"

#include <algorithm>
#include <cstring>

#include "support/memory.h"
#include "support/parse.h"

namespace mk::git {

// Turns a section's diff text into rows for a caller that pulls them one by one. Starting a
// section clears the cursor and picks a shape. Each next() then applies the numbers of the hunk
// header given out by the call before it and passes control to the reader for that shape. The
// counters old_ and new_ hold the last line number given on each side, which is why headers store
// start minus one and rows increment first. In the split shape the two version cursors must move
// in step with these counters, or a block would show the wrong lines.
Result<std::pair<uint64_t, uint64_t>> parseHunkHeader(std::string_view line) {
    std::string_view tok[4];
    std::string_view rest = line;
    // Four tokens are cut at single spaces; text after the closing "@@" is ignored. "@@ -5,3 +7,4
    // @@ name" gives "@@", "-5,3", "+7,4" and "@@", and the result is (4, 6).
    for (int i = 0; i < 4; ++i) {
        const size_t sp = rest.find(' ');
        // Only the fourth token may run to the end of the line; a line that ends sooner has too
        // few parts.
        if (i < 3 && sp == std::string_view::npos) return Error::InvalidFormat;
        tok[i] = rest.substr(0, sp);
        rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
    }
    if (tok[0] != "@@" || tok[3] != "@@" || !tok[1].starts_with('-') || !tok[2].starts_with('+'))
        return Error::InvalidFormat;
    auto start = [](std::string_view t) -> Result<uint64_t> {
        t.remove_prefix(1);
        // Without a comma find() gives npos and substr() keeps the whole token, so "-1" and "-1,3"
        // both yield the start 1.
        t = t.substr(0, t.find(','));
        uint64_t v = TRY(parseDigitsU64(t));
        // A start of 0, as in "-0,0", stays 0, because subtracting from it would wrap the unsigned
        // value.
        return v == 0 ? 0 : v - 1;
    };
    const uint64_t o = TRY(start(tok[1]));
    const uint64_t n = TRY(start(tok[2]));
    return std::pair<uint64_t, uint64_t>{o, n};
}

Result<std::string_view> subprojectCommitLine(std::pmr::memory_resource& mem, const ObjId& id) {
    constexpr std::string_view kHead = "Subproject commit ";
    // The text is 18 + 40 = 58 bytes with no terminator. Nothing here frees it, so the view lasts
    // as long as `mem` keeps the block.
    auto* p = static_cast<char*>(tryAllocate(mem, kHead.size() + 40, 1));
    if (p == nullptr) return Error::OutOfMemory;
    std::memcpy(p, kHead.data(), kHead.size());
    std::memcpy(p + kHead.size(), id.id.data(), 40);
    return std::string_view(p, kHead.size() + 40);
}

std::optional<std::string_view> DiffRows::Lines::next() {
    if (!more) return std::nullopt;
    const size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
        // The tail after the last line feed is given once, even when empty: "a\n" gives "a", then
        // "", then none. Clearing `more` is what separates that empty last line from the end.
        more = false;
        return text.substr(at);
    }
    std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    return line;
}

void DiffRows::Side::skip() {
    // Running out of lines is no error here, because the row's text comes from the diff itself.
    // `consumed` counts only lines that were there.
    if (lines.next()) ++consumed;
}

Status DiffRows::Side::skipTo(uint64_t n) {
    // Moves forward only: a side already at or past `n` stays where it is. A version "a\nb\n" has
    // three lines for this cursor, so skipTo(8) fails on the fourth read.
    while (consumed < n) {
        if (!lines.next()) return Error::InvalidFormat;
        ++consumed;
    }
    return {};
}

Result<std::string_view> DiffRows::Side::take() {
    std::optional<std::string_view> l = lines.next();
    if (!l) return Error::InvalidFormat;
    ++consumed;
    return *l;
}

void DiffRows::start(const FileDiff& diff, DiffRowsShape shape) {
    shape_ = shape;
    diff_ = Lines{diff.content, 0, true};
    // A section can be left in the middle of a block or with a header pending, so each piece of
    // state is cleared before the next one begins.
    ahead_.reset();
    hunk_.reset();
    old_ = new_ = 0;
    paired_ = removedOnly_ = addedOnly_ = 0;
    oldHeld_.reset();
    newHeld_.reset();
    // The sides hold views into the objects just released, so they are emptied in the same step.
    olds_ = Side{};
    news_ = Side{};
}

void DiffRows::unified(const FileDiff& diff) { start(diff, DiffRowsShape::unified); }

// Read fresh into `held` rather than through the object cache, where every
// version of every file and every delta base under them would stay until
// the page ends and each read grow slower as the request's memory filled
// up. Delta bases still go to the handle's bounded base cache, so
// neighbouring versions are not rebuilt from scratch.
Result<std::string_view> DiffRows::versionText(const ObjId& id, const TreeMode& mode, std::optional<Object>& held) {
    if (mode.type == 160) return subprojectCommitLine(*repo_.resource(), id);
    // The returned view points into `held`, so `held` must stay untouched for as long as the side
    // is read. A failed read passes on its own error, and an empty result becomes
    // MissingGitObject.
    held = TRY(repo_.getObjectOwned(id));
    if (!held) return Error::MissingGitObject;
    return std::string_view(held->data);
}

Status DiffRows::split(const FileDiff& diff) {
    const bool created = diff.index[0].text() == nullObjIdText;
    // Deletion is tested only when the file is not a created one, so exactly one shape is chosen,
    // and two null ids count as created.
    const bool deleted = !created && diff.index[1].text() == nullObjIdText;
    start(diff, created ? DiffRowsShape::created : deleted ? DiffRowsShape::deleted : DiffRowsShape::split);
    // A change of mode alone has no lines: no rows, and no version to read.
    if (diff.content.empty()) {
        // Lines over an empty text would still give one empty line, which the one-sided reader
        // refuses and the split reader shows as a blank row.
        diff_.more = false;
        return {};
    }
    if (created || deleted) return {};
    olds_.lines = Lines{TRY(versionText(diff.index[0], diff.before_mode, oldHeld_)), 0, true};
    news_.lines = Lines{TRY(versionText(diff.index[1], diff.after_mode, newHeld_)), 0, true};
    return {};
}

Status DiffRows::takeHunk() {
    if (!hunk_) return {};
    const std::string_view line = *hunk_;
    // Cleared before parsing, so a header is taken once whether or not it parses.
    hunk_.reset();
    auto [o, n] = TRY(parseHunkHeader(line));
    switch (shape_) {
        case DiffRowsShape::unified: old_ = o, new_ = n; break;
        // The side that does not exist has no lines to number, so its counter stays at 0.
        case DiffRowsShape::created: new_ = n; break;
        case DiffRowsShape::deleted: old_ = o; break;
        case DiffRowsShape::split:
            old_ = o, new_ = n;
            TRY(olds_.skipTo(old_));
            TRY(news_.skipTo(new_));
            break;
    }
    return {};
}

Result<std::optional<DiffRow>> DiffRows::next() {
    // The header's row is out before its numbers are read, so a header
    // that does not parse fails after its row, where the page stops.
    TRY(takeHunk());
    Result<std::optional<DiffRow>> row = [&] {
        switch (shape_) {
            case DiffRowsShape::unified: return nextUnified();
            case DiffRowsShape::split: return nextSplit();
            case DiffRowsShape::created:
            case DiffRowsShape::deleted: break;
        }
        return nextOneSided();
    }();
    // The versions go with the section's last row.
    if (row && !*row) {
        oldHeld_.reset();
        newHeld_.reset();
    }
    return row;
}

Result<std::optional<DiffRow>> DiffRows::nextUnified() {
    using Out = std::optional<DiffRow>;
    const std::optional<std::string_view> line = diff_.next();
    if (!line) return Out{};
    DiffRow r;
    // An empty line becomes a blank row and moves neither counter.
    if (line->empty()) return Out{r};
    const std::string_view text = line->substr(1);
    switch ((*line)[0]) {
        case '-':
            r.kind = DiffRow::Kind::removed;
            r.oldLine = ++old_;
            r.oldText = text;
            return Out{r};
        case '+':
            r.kind = DiffRow::Kind::added;
            r.newLine = ++new_;
            r.newText = text;
            return Out{r};
        case ' ':
            r.kind = DiffRow::Kind::context;
            r.oldLine = ++old_;
            r.newLine = ++new_;
            r.oldText = r.newText = text;
            return Out{r};
        case '@':
            r.kind = DiffRow::Kind::hunk;
            r.line = *line;
            // The header is kept for the next call, which sets the counters before it reads
            // another line.
            hunk_ = *line;
            return Out{r};
        case '\\':
        case 'B':
            r.kind = DiffRow::Kind::note;
            r.line = *line;
            return Out{r};
        default: return Error::InvalidFormat;
    }
}

Result<std::optional<DiffRow>> DiffRows::nextOneSided() {
    using Out = std::optional<DiffRow>;
    const bool created = shape_ == DiffRowsShape::created;
    const std::optional<std::string_view> line = diff_.next();
    if (!line) return Out{};
    // Unlike the other two readers, this one takes an empty line as malformed.
    if (line->empty()) return Error::InvalidFormat;
    DiffRow r;
    const char c = (*line)[0];
    if (c == '@') {
        r.kind = DiffRow::Kind::hunk;
        r.line = *line;
        hunk_ = *line;
    } else if (c == (created ? '+' : '-')) {
        if (created) {
            r.kind = DiffRow::Kind::added;
            r.newLine = ++new_;
            r.newText = line->substr(1);
        } else {
            r.kind = DiffRow::Kind::removed;
            r.oldLine = ++old_;
            r.oldText = line->substr(1);
        }
    } else if (c == '\\' || c == 'B') {
        r.kind = DiffRow::Kind::note;
        r.line = *line;
    } else {
        return Error::InvalidFormat;
    }
    return Out{r};
}

Result<std::optional<DiffRow>> DiffRows::nextSplit() {
    using Out = std::optional<DiffRow>;
    DiffRow r;
    // A block of removed and added lines: the texts come from the
    // versions, paired from the top.
    if (paired_ > 0) {
        --paired_;
        r.kind = DiffRow::Kind::pair;
        r.oldLine = ++old_;
        r.oldText = TRY(olds_.take());
        r.newLine = ++new_;
        r.newText = TRY(news_.take());
        return Out{r};
    }
    if (removedOnly_ > 0) {
        --removedOnly_;
        r.kind = DiffRow::Kind::removed;
        r.oldLine = ++old_;
        r.oldText = TRY(olds_.take());
        return Out{r};
    }
    if (addedOnly_ > 0) {
        --addedOnly_;
        r.kind = DiffRow::Kind::added;
        r.newLine = ++new_;
        r.newText = TRY(news_.take());
        return Out{r};
    }
    std::optional<std::string_view> line;
    // The line that ended the last block comes before anything still in diff_. If the block ran to
    // the end of the text, ahead_ is empty and diff_ reports the end again.
    if (ahead_) {
        line = ahead_;
        ahead_.reset();
    } else {
        line = diff_.next();
    }
    if (!line) return Out{};
    if (line->empty()) return Out{r};
    const char c = (*line)[0];
    if (c == '@') {
        r.kind = DiffRow::Kind::hunk;
        r.line = *line;
        hunk_ = *line;
        return Out{r};
    }
    if (c == ' ') {
        r.kind = DiffRow::Kind::context;
        r.oldLine = ++old_;
        r.newLine = ++new_;
        r.oldText = r.newText = line->substr(1);
        // Both versions contain this line too; without these skips the next block would take its
        // texts one line too early.
        olds_.skip();
        news_.skip();
        return Out{r};
    }
    if (c == '+') {
        // An addition with no removal before it: the diff's own text.
        r.kind = DiffRow::Kind::added;
        r.newLine = ++new_;
        r.newText = line->substr(1);
        news_.skip();
        return Out{r};
    }
    if (c == '-') {
        // The line in hand is the first removal. The loop counts marks in whatever order they
        // come: three removals and one addition give one pair, two removed rows and no added row.
        // A "\" line between a removal and an addition ends the block, so that addition is then
        // read as a lone one.
        uint64_t removed = 1, added = 0;
        std::optional<std::string_view> after;
        for (after = diff_.next(); after && !after->empty() && ((*after)[0] == '+' || (*after)[0] == '-');
             after = diff_.next()) {
            if ((*after)[0] == '+') ++added;
            else ++removed;
        }
        ahead_ = after;
        paired_ = std::min(removed, added);
        removedOnly_ = removed - paired_;
        addedOnly_ = added - paired_;
        // With at least one removal counted, paired_ or removedOnly_ is above zero, so this call
        // returns from a block branch and goes no deeper.
        return nextSplit();
    }
    if (c == '\\' || c == 'B') {
        r.kind = DiffRow::Kind::note;
        r.line = *line;
        return Out{r};
    }
    return Error::InvalidFormat;
}

}  // namespace mk::git
