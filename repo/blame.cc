// blame.cc: the porcelain reader of `git blame -p`.
#include "repo/blame.h"

#include <cstring>

#include "support/log.h"
#include "support/memory.h"
#include "support/parse.h"

namespace mk::git {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

Result<uint32_t> decimal(std::string_view text) {
    Result<uint32_t> n = parseDigitsRadix(text, 10);
    if (!n) {
        log::error("assertion failure: blame: bad number: ", text);
        return Error::InvalidFormat;
    }
    return *n;
}

Error malformed(std::string_view what, std::string_view line) {
    log::error("assertion failure: blame: ", what, ": ", line);
    return Error::InvalidFormat;
}

// "<key>NAME", "<key>-mail ADDRESS", "<key>-time SECONDS", "<key>-tz ZONE",
// the first already taken.
Status readPerson(BlameLines& lines, std::string_view key, std::string_view name, UserAndAt& out) {
    std::string_view rest[3];
    static constexpr std::string_view kSuffix[3] = {"-mail ", "-time ", "-tz "};
    for (size_t i = 0; i < 3; ++i) {
        std::optional<std::string_view> line = lines.next();
        if (!line) return malformed("details broken off after", key);
        if (line->size() < key.size() + kSuffix[i].size() || !startsWith(*line, key) ||
            !startsWith(line->substr(key.size()), kSuffix[i]))
            return malformed("details out of order", *line);
        rest[i] = line->substr(key.size() + kSuffix[i].size());
    }
    out.name = name;
    out.email = rest[0];
    // git writes a time it could not read from the commit as it can: "0"
    // and the zone "(unknown)", or the seconds it clamped. Such a commit is
    // shown without a time, as its own page shows it.
    Result<DateTime> at = parseCommitTime(rest[1], rest[2]);
    out.at = at ? std::optional<DateTime>(*at) : std::nullopt;
    return {};
}

}  // namespace

std::optional<std::string_view> BlameLines::next() {
    if (done_) return std::nullopt;
    const size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
        done_ = true;
        return rest_;
    }
    std::string_view line = rest_.substr(0, nl);
    rest_.remove_prefix(nl + 1);
    return line;
}

Result<std::optional<BlameEntry>> parseBlameEntry(BlameLines& lines) {
    using Out = std::optional<BlameEntry>;
    std::optional<std::string_view> header = lines.next();
    if (!header || header->empty()) return Out{};

    BlameEntry e;
    std::string_view fields[4];
    size_t n = 0;
    std::string_view rest = *header;
    while (n < 4 && !rest.empty()) {
        const size_t sp = rest.find(' ');
        fields[n++] = rest.substr(0, sp);
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    if (n < 3) return malformed("short group line", *header);
    std::optional<ObjId> id = ensureObjId(fields[0]);
    if (!id) return Error::InvalidFormat;
    e.commit_id = *id;
    e.orig_line = TRY(decimal(fields[1]));
    e.final_line = TRY(decimal(fields[2]));
    if (n == 4) e.count = TRY(decimal(fields[3]));

    for (;;) {
        std::optional<std::string_view> line = lines.next();
        // The output ended before the content line: the entry stands with
        // an empty line.
        if (!line) return Out(e);
        std::string_view l = *line;
        if (!l.empty() && l[0] == '\t') {
            e.line = l.substr(1);
            return Out(e);
        }
        if (l.empty()) return malformed("empty detail line after", *header);
        if (startsWith(l, "author ")) {
            TRY(readPerson(lines, "author", l.substr(7), e.author));
        } else if (startsWith(l, "committer ")) {
            TRY(readPerson(lines, "committer", l.substr(10), e.committer));
        } else if (startsWith(l, "summary ")) {
            e.summary = l.substr(8);
        } else if (startsWith(l, "previous ")) {
            // The name is the whole rest of the line: it may hold blanks.
            std::string_view p = l.substr(9);
            const size_t sp = p.find(' ');
            if (sp == std::string_view::npos || sp + 1 == p.size()) return malformed("previous without a name", l);
            std::optional<ObjId> prev = ensureObjId(p.substr(0, sp));
            if (!prev) return Error::InvalidFormat;
            e.previous_id = *prev;
            e.previous_filename = p.substr(sp + 1);
        } else if (startsWith(l, "filename ")) {
            e.filename = l.substr(9);
        }
        // Anything else ("boundary", details git may add one day) is not read.
    }
}

void BlameRows::restart(uint64_t limit) {
    lines_ = BlameLines(output_);
    groupLeft_ = 0;
    left_ = limit;
    ended_ = false;
}

Result<std::optional<BlameRow>> BlameRows::next() {
    using Out = std::optional<BlameRow>;
    if (ended_ || left_ == 0) return Out{};
    std::optional<BlameEntry> e = TRY(parseBlameEntry(lines_));
    if (!e) {
        ended_ = true;
        return Out{};
    }
    --left_;
    BlameRow row;
    row.commit_id = e->commit_id;
    row.orig_line = e->orig_line;
    row.final_line = e->final_line;
    row.line = e->line;
    if (groupLeft_ > 0) {
        --groupLeft_;
        return Out{row};
    }
    auto [at, inserted] = commits_.try_emplace(e->commit_id);
    if (inserted) {
        BlameCommit& c = at->second;
        c.committerAt = e->committer.at;
        c.summary = e->summary;
        if (e->previous_id) {
            c.previousId = e->previous_id;
            c.previousName = TRY(unquoteGitName(mem_, e->previous_filename));
        }
        if (shape_ != nullptr) TRY(shape_(*mem_, c));
    }
    // A count of 0 would make "count minus one" wrap to four billion
    // further lines.
    groupLeft_ = e->count > 0 ? e->count - 1 : 0;
    row.group = &at->second;
    return Out{row};
}

}  // namespace mk::git
