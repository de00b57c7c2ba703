// diff_rows.cc: diff sections' rows.
#include "templates/lib/diff_rows.h"

#include <cstring>

#include "support/memory.h"
#include "support/parse.h"
#include "templates/lib/changed_files.h"
#include "templates/lib/escape.h"
#include "templates/lib/runtime.h"

namespace mk::vimo {

Result<std::pair<uint64_t, uint64_t>> parseHunkHeader(std::string_view line) {
    std::string_view tok[4];
    std::string_view rest = line;
    for (int i = 0; i < 4; ++i) {
        const size_t sp = rest.find(' ');
        if (i < 3 && sp == std::string_view::npos) return Error::InvalidFormat;
        tok[i] = rest.substr(0, sp);
        rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
    }
    if (tok[0] != "@@" || tok[3] != "@@" || !tok[1].starts_with('-') || !tok[2].starts_with('+'))
        return Error::InvalidFormat;
    auto start = [](std::string_view t) -> Result<uint64_t> {
        t.remove_prefix(1);
        t = t.substr(0, t.find(','));
        uint64_t v = TRY(parseDigitsU64(t));
        return v == 0 ? 0 : v - 1;
    };
    const uint64_t o = TRY(start(tok[1]));
    const uint64_t n = TRY(start(tok[2]));
    return std::pair<uint64_t, uint64_t>{o, n};
}

Result<std::string_view> subprojectCommitLine(std::pmr::memory_resource& mem, const git::ObjId& id) {
    constexpr std::string_view kHead = "Subproject commit ";
    auto* p = static_cast<char*>(tryAllocate(mem, kHead.size() + 40, 1));
    if (p == nullptr) return Error::OutOfMemory;
    std::memcpy(p, kHead.data(), kHead.size());
    std::memcpy(p + kHead.size(), id.id.data(), 40);
    return std::string_view(p, kHead.size() + 40);
}

Status diffid(Writer& w, const git::FileDiff& diff) {
    const std::array<char, 64> hex =
        TRY(sha256Hex(diff.before_mode.type != 0 ? diff.before_path : diff.after_path));
    return w.write(std::string_view(hex.data(), hex.size()));
}

Status gitmode(Writer& w, const git::TreeMode& mode) {
    const std::array<char, 6> s = git::formatTreeMode(mode);
    return w.write(std::string_view(s.data(), s.size()));
}

bool mode_changed(const git::FileDiff& diff) {
    return diff.before_mode != diff.after_mode && diff.before_mode.type != 0 && diff.after_mode.type != 0;
}

namespace {

// Lines of `text` split at "\n"; a text ending in "\n" has a final empty
// line.
struct Lines {
    std::string_view text;
    size_t at = 0;
    bool more = true;
    // The next line, or nullopt when none is left.
    std::optional<std::string_view> next() {
        if (!more) return std::nullopt;
        const size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) {
            more = false;
            return text.substr(at);
        }
        std::string_view line = text.substr(at, nl - at);
        at = nl + 1;
        return line;
    }
};

Status cell(Writer& w, std::string_view open, std::string_view text) {
    TRY(w.write(open));
    TRY(writeEscaped(w, text));
    return w.write("</td>");
}

Status numberCell(Writer& w, std::string_view open, uint64_t n) {
    TRY(w.write(open));
    TRY(writeIntUnsigned(w, n));
    return w.write("</td>");
}

}  // namespace

Status fmt_diff3(Writer& w, std::string_view content) {
    uint64_t o = 0, n = 0;
    Lines lines{content};
    while (std::optional<std::string_view> line = lines.next()) {
        if (line->empty()) {
            TRY(w.write("<tr></tr>"));
            continue;
        }
        const std::string_view text = line->substr(1);
        switch ((*line)[0]) {
            case '-':
                ++o;
                TRY(numberCell(w, "<tr class=\"removed\"><td>", o));
                TRY(w.write("<td></td>"));
                TRY(cell(w, "<td>", text));
                TRY(w.write("</tr>"));
                break;
            case '+':
                ++n;
                TRY(w.write("<tr class=\"added\"><td></td>"));
                TRY(numberCell(w, "<td>", n));
                TRY(cell(w, "<td>", text));
                TRY(w.write("</tr>"));
                break;
            case ' ':
                ++o;
                ++n;
                TRY(numberCell(w, "<tr><td>", o));
                TRY(numberCell(w, "<td>", n));
                TRY(cell(w, "<td>", text));
                TRY(w.write("</tr>"));
                break;
            case '@': {
                TRY(w.write("<tr class=\"status\"><td>...</td><td>...</td>"));
                TRY(cell(w, "<td>", *line));
                TRY(w.write("</tr>"));
                auto [oo, nn] = TRY(parseHunkHeader(*line));
                o = oo;
                n = nn;
                break;
            }
            case '\\':
            case 'B':
                TRY(w.write("<tr><td></td><td></td>"));
                TRY(cell(w, "<td>", *line));
                TRY(w.write("</tr>"));
                break;
            default: return Error::InvalidFormat;
        }
    }
    return {};
}

namespace {

// <td class="CLS">NUM</td><td class="CLS"[ colspan="3"]>TEXT</td>: one
// side's two cells, with no number on a note row; the one-sided forms span
// the text over the other side's columns.
Status sideCells(Writer& w, std::string_view cls, std::optional<uint64_t> num, std::string_view text,
                 bool spanRest = false) {
    TRY(w.write("<td class=\""));
    TRY(w.write(cls));
    TRY(w.write("\">"));
    if (num) TRY(writeIntUnsigned(w, *num));
    TRY(w.write("</td><td class=\""));
    TRY(w.write(cls));
    TRY(w.write(spanRest ? "\" colspan=\"3\">" : "\">"));
    TRY(writeEscaped(w, text));
    return w.write("</td>");
}

// The one-sided forms: a created file (side "added", new numbers) or a
// deleted one (side "removed", old numbers).
Status oneSided(Writer& w, std::string_view content, bool created) {
    if (content.empty()) return {};
    const std::string_view cls = created ? "added" : "removed";
    const char mark = created ? '+' : '-';
    uint64_t num = 0;
    Lines lines{content};
    while (std::optional<std::string_view> line = lines.next()) {
        if (line->empty()) return Error::InvalidFormat;
        const char c = (*line)[0];
        if (c == '@') {
            TRY(w.write("<tr class=\"status\"><td>...</td>"));
            TRY(cell(w, "<td colspan=\"3\">", *line));
            TRY(w.write("</tr>"));
            auto [oo, nn] = TRY(parseHunkHeader(*line));
            num = created ? nn : oo;
        } else if (c == mark) {
            ++num;
            TRY(w.write("<tr>"));
            TRY(sideCells(w, cls, num, line->substr(1), true));
            TRY(w.write("</tr>"));
        } else if (c == '\\' || c == 'B') {
            TRY(w.write("<tr>"));
            TRY(sideCells(w, cls, std::nullopt, *line, true));
            TRY(w.write("</tr>"));
        } else {
            return Error::InvalidFormat;
        }
    }
    return {};
}

// A version of the file, read once front to back.
struct Side {
    Lines lines;
    uint64_t consumed = 0;
    void skip() {
        if (lines.next()) ++consumed;
    }
    Status skipTo(uint64_t n) {
        while (consumed < n) {
            if (!lines.next()) return Error::InvalidFormat;
            ++consumed;
        }
        return {};
    }
    Result<std::string_view> take() {
        std::optional<std::string_view> l = lines.next();
        if (!l) return Error::InvalidFormat;
        ++consumed;
        return *l;
    }
};

// One version of the file: a submodule's commit line, or the blob, read
// fresh into `held` and let go with its section. Kept in the object cache
// instead, every version of every file and every delta base under them
// would stay until the page ends: a commit of thousands of files held
// hundreds of megabytes, and each read grew slower as the request's
// allocator filled up. Delta bases still go to the handle's bounded base
// cache, so neighbouring versions are not rebuilt from scratch.
Result<std::string_view> versionText(git::GitRepo& repo, const git::ObjId& id, const git::TreeMode& mode,
                                     std::optional<git::Object>& held) {
    if (mode.type == 160) return subprojectCommitLine(*repo.resource(), id);
    held = TRY(repo.getObjectOwned(id));
    if (!held) return Error::MissingGitObject;
    return std::string_view(held->data);
}

constexpr std::string_view kSkipped = "<td class=\"skipped\"></td><td class=\"skipped\"></td>";

}  // namespace

Status fmt_diff3split(Writer& w, git::GitRepo* const& repo, const git::FileDiff& diff) {
    // A change of mode alone has no lines: no rows, and no version to read.
    if (diff.content.empty()) return {};
    const bool oldMissing = diff.index[0].text() == git::nullObjIdText;
    if (oldMissing) return oneSided(w, diff.content, true);
    if (diff.index[1].text() == git::nullObjIdText) return oneSided(w, diff.content, false);

    std::optional<git::Object> oldHeld, newHeld;
    Side olds{Lines{TRY(versionText(*repo, diff.index[0], diff.before_mode, oldHeld))}};
    Side news{Lines{TRY(versionText(*repo, diff.index[1], diff.after_mode, newHeld))}};
    uint64_t o = 0, n = 0;
    Lines lines{diff.content};
    std::optional<std::string_view> line = lines.next();
    while (line) {
        if (line->empty()) {
            TRY(w.write("<tr></tr>"));
            line = lines.next();
            continue;
        }
        const char c = (*line)[0];
        if (c == '@') {
            TRY(w.write("<tr class=\"status\"><td>...</td>"));
            TRY(cell(w, "<td>", *line));
            TRY(w.write("<td>...</td>"));
            TRY(cell(w, "<td>", *line));
            TRY(w.write("</tr>"));
            auto [oo, nn] = TRY(parseHunkHeader(*line));
            o = oo;
            n = nn;
            TRY(olds.skipTo(o));
            TRY(news.skipTo(n));
        } else if (c == ' ') {
            ++o;
            ++n;
            TRY(numberCell(w, "<tr><td>", o));
            TRY(cell(w, "<td>", line->substr(1)));
            TRY(numberCell(w, "<td>", n));
            TRY(cell(w, "<td>", line->substr(1)));
            TRY(w.write("</tr>"));
            olds.skip();
            news.skip();
        } else if (c == '+') {
            ++n;
            TRY(w.write("<tr>"));
            TRY(w.write(kSkipped));
            TRY(numberCell(w, "<td class=\"added\">", n));
            TRY(cell(w, "<td class=\"added\">", line->substr(1)));
            TRY(w.write("</tr>"));
            news.skip();
        } else if (c == '-') {
            uint64_t removed = 1, added = 0;
            for (line = lines.next(); line && !line->empty() && ((*line)[0] == '+' || (*line)[0] == '-');
                 line = lines.next()) {
                if ((*line)[0] == '+') ++added;
                else ++removed;
            }
            const uint64_t paired = std::min(removed, added);
            for (uint64_t k = 0; k < paired; ++k) {
                ++o;
                ++n;
                TRY(w.write("<tr>"));
                TRY(sideCells(w, "removed", o, TRY(olds.take())));
                TRY(sideCells(w, "added", n, TRY(news.take())));
                TRY(w.write("</tr>"));
            }
            for (uint64_t k = paired; k < removed; ++k) {
                ++o;
                TRY(w.write("<tr>"));
                TRY(sideCells(w, "removed", o, TRY(olds.take())));
                TRY(w.write(kSkipped));
                TRY(w.write("</tr>"));
            }
            for (uint64_t k = paired; k < added; ++k) {
                ++n;
                TRY(w.write("<tr>"));
                TRY(w.write(kSkipped));
                TRY(sideCells(w, "added", n, TRY(news.take())));
                TRY(w.write("</tr>"));
            }
            continue;  // `line` already holds the line after the block
        } else if (c == '\\' || c == 'B') {
            TRY(w.write("<tr><td></td>"));
            TRY(cell(w, "<td colspan=\"3\">", *line));
            TRY(w.write("</tr>"));
        } else {
            return Error::InvalidFormat;
        }
        line = lines.next();
    }
    return {};
}

}  // namespace mk::vimo
