// diff.cc: the runs of git that compute a commit's diff, and the reader of
// their raw-and-patch output.
#include "repo/diff.h"

#include "repo/parts.h"

#include <cstring>

#include "repo/unquote.h"
#include "support/costly.h"
#include "support/log.h"
#include "support/memory.h"
#include "support/run.h"
#include "tracing/trace.h"

namespace mk::git {

ObjId nullObjId() { return *ObjId::fromHex(nullObjIdText); }

char diffStatusLetter(DiffStatus status) { return "ACDMRTUXB"[static_cast<size_t>(status)]; }

std::optional<DiffStatus> parseDiffStatus(std::string_view letter) {
    if (letter.size() != 1) return std::nullopt;
    const char* at = std::strchr("ACDMRTUXB", letter[0]);
    if (at == nullptr || letter[0] == '\0') return std::nullopt;
    return static_cast<DiffStatus>(at - "ACDMRTUXB");
}

namespace {

struct RunShape {
    bool stderrPiped;
    bool logStderr;  // on failure
    // What the run is, for the line that says it met its CPU bound.
    std::string_view what;
};

// A run stopped at its CPU bound is logged here, once, and is
// ChildCpuBound: what it wrote is in `sink`, cut wherever git was. One past
// its deadline is GitRunDeadline, logged once too (BoundRun).
Result<std::string> runGit(int dirFd, std::vector<std::string> argv, RunShape shape, const ObjId& commit,
                           const RunBound& bound, Writer* sink = nullptr) {
    // The place is held for the run alone: the page around it is cheap.
    const CostlyPlace place = takeCostlyPlace("a git run behind a page");
    if (!place.taken()) return Error::NoCostlyPlace;
    TRY(checkPartsGitOpens(dirFd));
    ChildSpec spec;
    spec.argv = std::move(argv);
    spec.cwdFd = dirFd;
    spec.stdoutMode = StdioMode::Pipe;
    spec.stderrMode = shape.stderrPiped ? StdioMode::Pipe : StdioMode::Ignore;
    spec.cap = kDiffOutputCap;
    spec.stdoutSink = sink;
    const BoundRun bounded(bound, shape.what, commit.text());
    bounded.apply(spec);
    Result<ChildResult> run = runChild(spec);
    if (!run) return bounded.failed(run.error());
    ChildResult& r = *run;
    if (r.pastCpu) {
        logPastCpu(bound, shape.what, commit.text(), r.cpu);
        return Error::ChildCpuBound;
    }
    if (!r.term.success()) {
        if (shape.logStderr) log::error(r.err);
        return Error::ChildFailed;
    }
    return std::move(r.out);
}

std::string oldSide(const std::optional<ObjId>& parent) {
    return parent ? std::string(parent->text()) : std::string(emptyTreeId);
}

std::string trimLineFeeds(std::string s) {
    size_t b = 0;
    while (b < s.size() && s[b] == '\n') ++b;
    size_t e = s.size();
    while (e > b && s[e - 1] == '\n') --e;
    // In place: the text may be tens of megabytes.
    s.erase(e);
    s.erase(0, b);
    return s;
}

// Keeps the page's run's output: the raw lines whole, the patch after them
// up to its bound. Past the bound the text goes back to the start of the
// section git was writing, so that every section kept is whole, and the
// run is stopped: git's work on the rest of a diff nobody will see ends
// there, and so does the memory it would take.
class PatchSink final : public Writer {
  public:
    PatchSink(std::string& text, const PatchBound& bound)
        : text_(text), patchBytes_(bound.patchBytes), maxSections_(bound.sections) {
        if (!bound.rawLines) patchStart_ = scanned_ = 0;
    }
    Status write(std::string_view bytes) override {
        const size_t before = text_.size();
        TRY(catchOutOfMemory([&] { text_.append(bytes); }));
        if (patchStart_ == std::string::npos) {
            // The raw lines end at the first empty line.
            const size_t blank = text_.find("\n\n", before == 0 ? 0 : before - 1);
            if (blank == std::string::npos) return {};
            patchStart_ = scanned_ = blank + 2;
        }
        if (maxSections_ != SIZE_MAX) TRY(countSections());
        if (text_.size() - patchStart_ <= patchBytes_) return {};
        // No line of a section's content begins "diff --git" (each begins
        // with its mark), and a name with a line feed is quoted: the last
        // such line starts the section being written.
        const size_t last = text_.rfind("\ndiff --git");
        text_.resize(last != std::string::npos && last + 1 >= patchStart_ ? last + 1 : patchStart_);
        cut_ = true;
        return Error::StreamTooLong;
    }
    bool cut() const { return cut_; }
    // git was stopped in the middle of its patch: the text ends before the
    // section it was writing, which may not be whole. False while the raw
    // lines are not all there, which nothing can then be read from.
    bool cutShort() {
        if (patchStart_ == std::string::npos) return false;
        const size_t last = text_.rfind("\ndiff --git");
        text_.resize(last != std::string::npos && last + 1 >= patchStart_ ? last + 1 : patchStart_);
        cut_ = true;
        return true;
    }

  private:
    static constexpr std::string_view kStart = "diff --git";
    // Counts the sections begun since the last write; at the first past
    // the bound the text ends before it and git is stopped.
    Status countSections() {
        for (;;) {
            const size_t at = text_.find(kStart, scanned_);
            if (at == std::string::npos) {
                // A start split between two writes is found on the next.
                if (text_.size() >= kStart.size()) scanned_ = std::max(scanned_, text_.size() - kStart.size() + 1);
                return {};
            }
            scanned_ = at + 1;
            if (at != patchStart_ && text_[at - 1] != '\n') continue;
            if (++sections_ <= maxSections_) continue;
            text_.resize(at);
            cut_ = true;
            return Error::StreamTooLong;
        }
    }

    std::string& text_;
    const size_t patchBytes_;
    const size_t maxSections_;
    size_t patchStart_ = std::string::npos;
    size_t scanned_ = 0;
    size_t sections_ = 0;
    bool cut_ = false;
};

// The page's run: "-c core.quotePath=false diff-tree -p --raw
// --full-index", limited to `path` when there is one, without the files
// `patch` leaves out.
Result<TreeDiffText> pageDiff(int dirFd, const ObjId& commit, const std::optional<ObjId>& parent,
                              std::optional<std::string_view> path, const RunBound& bound, const PatchBound& patch) {
    std::vector<std::string> argv{"git", "-c", "core.quotePath=false"};
    if (patch.fileBytes != 0) {
        argv.push_back("-c");
        argv.push_back("core.bigFileThreshold=" + std::to_string(patch.fileBytes));
    }
    argv.insert(argv.end(), {"diff-tree", "-p"});
    if (patch.rawLines) argv.push_back("--raw");
    argv.insert(argv.end(), {"--full-index", "--end-of-options", oldSide(parent), std::string(commit.text())});
    // After "--" each is a pathspec; "literal" keeps a name's "*", "?" and
    // leading ":" from meaning anything but themselves.
    if (path || !patch.leaveOut.empty()) argv.push_back("--");
    if (path) argv.push_back(":(literal)" + std::string(*path));
    for (std::string_view left : patch.leaveOut) argv.push_back(":(exclude,literal)" + std::string(left));
    TreeDiffText out;
    PatchSink sink(out.text, patch);
    Result<std::string> run = runGit(dirFd, std::move(argv), {true, false, "the commit page's diff"}, commit, bound, &sink);
    // Stopped at its CPU bound, git has written the first sections: the
    // page shows those, and the rest by their headings.
    if (!run && run.error() == Error::ChildCpuBound && sink.cutShort()) out.stopped = true;
    else if (!run && !(run.error() == Error::StreamTooLong && sink.cut())) return run.error();
    out.cut = sink.cut();
    out.text = trimLineFeeds(std::move(out.text));
    return out;
}

}  // namespace

Result<TreeDiffText> getTreeDiff(int dirFd, const ObjId& commit, const std::optional<ObjId>& parent,
                                 const RunBound& bound, const PatchBound& patch) {
    SpanScope span(MK_HERE);
    return pageDiff(dirFd, commit, parent, std::nullopt, bound, patch);
}

Result<TreeDiffText> getTreeDiffPath(int dirFd, const ObjId& commit, const std::optional<ObjId>& parent,
                                     std::string_view path, const RunBound& bound, const PatchBound& patch) {
    SpanScope span(MK_HERE);
    return pageDiff(dirFd, commit, parent, path, bound, patch);
}

Status getTreeDiffRawByGit(int dirFd, const ObjId& commit, const std::optional<ObjId>& parent, Writer& out,
                           const RunBound& bound) {
    SpanScope span(MK_HERE);
    TRY(runGit(dirFd,
               {"git", "diff-tree", "-r", "--raw", "--no-abbrev", "--end-of-options", oldSide(parent),
                std::string(commit.text())},
               {true, false, "the commit's files as git lists them"}, commit, bound, &out));
    return {};
}

Status getTreeDiffOnlyStat(int dirFd, const ObjId& commit, const std::optional<ObjId>& parent, Writer& out,
                           const RunBound& bound) {
    SpanScope span(MK_HERE);
    TRY(runGit(dirFd,
               {"git", "diff-tree", "--stat=2048", "--stat-graph-width=32", "--end-of-options", oldSide(parent),
                std::string(commit.text())},
               {false, false, "the commit's .stat"}, commit, bound, &out));
    return {};
}

Status getTreeDiffOnlyDiff(int dirFd, const ObjId& commit, const std::optional<ObjId>& parent, Writer& out,
                           const RunBound& bound) {
    SpanScope span(MK_HERE);
    TRY(runGit(dirFd,
               {"git", "diff-tree", "--patch", "--full-index", "--patience", "--end-of-options", oldSide(parent),
                std::string(commit.text())},
               {false, true, "the commit's .diff"}, commit, bound, &out));
    return {};
}

bool formatPatchReadsHeader(std::string_view raw) {
    // The header ends at the first empty line, or with the bytes.
    for (size_t at = 0; at < raw.size();) {
        size_t nl = raw.find('\n', at);
        if (nl == std::string_view::npos) nl = raw.size();
        const std::string_view line = raw.substr(at, nl - at);
        if (line.empty()) break;
        // git counts the line with its line feed: "parent ", 40 hex and "\n".
        if (line.starts_with("parent ") && (line.size() != 47 || nl == raw.size())) return false;
        at = nl + 1;
    }
    return true;
}

Status getFormatPatch(int dirFd, const ObjId& commit, const std::optional<ObjId>& parent, Writer& out,
                      const RunBound& bound, RenameSearch renames) {
    SpanScope span(MK_HERE);
    std::vector<std::string> argv{"git", "format-patch", "--stdout", "--full-index", "--patience"};
    // A similarity of 100% is git's own case of exact renames alone: it
    // pairs the created and deleted files by their blobs' ids and stops
    // there, before it would read a file.
    if (renames == RenameSearch::Exact) argv.push_back("--find-renames=100%");
    if (parent) {
        argv.push_back("--end-of-options");
        argv.push_back(std::string(parent->text()) + "..." + std::string(commit.text()));
    } else {
        argv.push_back("--root");
        argv.push_back("--end-of-options");
        argv.push_back(std::string(commit.text()));
    }
    TRY(runGit(dirFd, std::move(argv), {true, true, "the commit's .patch"}, commit, bound, &out));
    return {};
}

// ---- quoting ----

namespace {

bool needsQuote(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x7f; }

char shortEscape(unsigned char c) {
    switch (c) {
        case '\a': return 'a';
        case '\b': return 'b';
        case '\t': return 't';
        case '\n': return 'n';
        case '\v': return 'v';
        case '\f': return 'f';
        case '\r': return 'r';
        case '"': return '"';
        case '\\': return '\\';
        default: return 0;
    }
}

}  // namespace

Status writeQuotedBody(Writer& w, std::string_view name) {
    size_t run = 0;
    for (size_t k = 0; k < name.size(); ++k) {
        const auto c = static_cast<unsigned char>(name[k]);
        if (!needsQuote(c)) continue;
        TRY(w.write(name.substr(run, k - run)));
        run = k + 1;
        char esc[4] = {'\\', 0, 0, 0};
        if (char s = shortEscape(c)) {
            esc[1] = s;
            TRY(w.write(std::string_view(esc, 2)));
        } else {
            esc[1] = static_cast<char>('0' + ((c >> 6) & 7));
            esc[2] = static_cast<char>('0' + ((c >> 3) & 7));
            esc[3] = static_cast<char>('0' + (c & 7));
            TRY(w.write(std::string_view(esc, 4)));
        }
    }
    return w.write(name.substr(run));
}

bool pathNeedsQuote(std::string_view name) {
    for (char c : name)
        if (needsQuote(static_cast<unsigned char>(c))) return true;
    return false;
}

Status writeQuotedPath(Writer& w, std::string_view name) {
    if (!pathNeedsQuote(name)) return w.write(name);
    TRY(w.write("\""));
    TRY(writeQuotedBody(w, name));
    return w.write("\"");
}

// ---- parseTreeDiff ----

namespace {

// Steps through the text a line at a time; the last line may lack its "\n".
struct LineCursor {
    std::string_view text;
    size_t at = 0;
    // The line that starts at `at`, without its "\n".
    std::string_view peek() const {
        size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) nl = text.size();
        return text.substr(at, nl - at);
    }
    void advance() {
        size_t nl = text.find('\n', at);
        at = nl == std::string_view::npos ? text.size() : nl + 1;
    }
};

Result<ObjId> readId(std::string_view text) {
    std::optional<ObjId> id = ObjId::fromHex(text);
    if (!id) return Error::InvalidFormat;
    return *id;
}

}  // namespace

Result<RawDiffEntry> parseRawDiffLine(std::pmr::memory_resource* mem, std::string_view line) {
    if (line.empty() || line[0] != ':') return Error::InvalidFormat;
    std::string_view rest = line.substr(1);
    std::string_view fields[4];
    for (auto& f : fields) {
        size_t sp = rest.find(' ');
        if (sp == std::string_view::npos) return Error::InvalidFormat;
        f = rest.substr(0, sp);
        rest.remove_prefix(sp);
        while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    }
    size_t tab = rest.find('\t');
    if (tab == std::string_view::npos) return Error::InvalidFormat;
    RawDiffEntry e;
    e.before_mode = TRY(parseTreeMode(fields[0]));
    e.after_mode = TRY(parseTreeMode(fields[1]));
    e.before_id = TRY(readId(fields[2]));
    e.after_id = TRY(readId(fields[3]));
    std::optional<DiffStatus> status = parseDiffStatus(rest.substr(0, tab));
    if (!status) return Error::InvalidFormat;
    e.status = *status;
    e.path = TRY(unquoteGitName(mem, rest.substr(tab + 1)));
    return e;
}

namespace {

// The name on a "--- " or "+++ " line: the TAB git adds after a name with a
// blank is dropped, a quoted name unquoted, then the "a/" or "b/" prefix.
Result<std::string_view> patchPath(std::pmr::memory_resource* mem, std::string_view rest, std::string_view prefix) {
    if (!rest.empty() && rest.back() == '\t') rest.remove_suffix(1);
    rest = TRY(unquoteGitName(mem, rest));
    if (rest.size() >= 2 && rest.starts_with(prefix)) rest.remove_prefix(2);
    return rest;
}

Result<TreeMode> modeAfter(std::string_view line, std::string_view key) {
    return parseTreeMode(line.substr(key.size(), 6));
}

// The sections from `cur` on, matched to `out`'s raw entries; throws
// bad_alloc, which the callers catch.
Status readSections(std::pmr::memory_resource* mem, TreeDiff& out, LineCursor& cur) {
    const std::string_view text = cur.text;
    // Sections. One running match of sections to raw entries: a type
    // change takes two sections (a deletion and a creation), any other
    // entry one. So their number is known before the first: the list is
    // allocated once rather than grown and copied along the way.
    if (cur.at < text.size()) {
        size_t sections = out.raw_entries.size();
        for (const RawDiffEntry& e : out.raw_entries) sections += e.status == DiffStatus::T;
        out.diffs.reserve(sections);
    }
    size_t entry = 0;
    bool secondOfTypeChange = false;
    while (cur.at < text.size()) {
        std::string_view first = cur.peek();
        if (!first.starts_with("diff --git")) {
            log::error("unexpected diff section start: ", first);
            return Error::InvalidFormat;
        }
        cur.advance();
        if (entry >= out.raw_entries.size()) {
            log::error("more diff sections than raw lines");
            return Error::InvalidFormat;
        }
        const RawDiffEntry& raw = out.raw_entries[entry];
        // The ids and modes start as the raw line has them. git writes
        // no index line for a change of mode alone, and shows a type
        // change as a deletion and a creation of the same path; read
        // from the sections only, both would look like a file created
        // (or deleted) when it was changed in place.
        FileDiff d;
        d.index = {raw.before_id, raw.after_id};
        d.before_path = raw.path;
        d.after_path = raw.path;
        d.before_mode = raw.before_mode;
        d.after_mode = raw.after_mode;
        const bool typeChange = raw.status == DiffStatus::T;
        if (!typeChange) {
            ++entry;
        } else if (secondOfTypeChange) {
            secondOfTypeChange = false;
            ++entry;
        } else {
            secondOfTypeChange = true;
        }

        bool sawIndex = false;
        bool inContent = false;
        size_t contentStart = 0;
        size_t contentEnd = 0;
        while (cur.at < text.size()) {
            std::string_view line = cur.peek();
            if (line.starts_with("diff --git")) break;
            const size_t lineStart = cur.at;
            cur.advance();
            if (inContent) {
                contentEnd = lineStart + line.size();
                if (line.starts_with('+')) {
                    ++d.adds;
                    ++out.meta.lines_added;
                } else if (line.starts_with('-')) {
                    ++d.subs;
                    ++out.meta.lines_removed;
                }
                continue;
            }
            if (!sawIndex) {
                if (line.starts_with("index ")) {
                    std::string_view v = line.substr(6);
                    size_t dots = v.find("..");
                    if (dots == std::string_view::npos || v.find("..", dots + 2) != std::string_view::npos)
                        return Error::InvalidFormat;
                    std::string_view newPart = v.substr(dots + 2);
                    newPart = newPart.substr(0, newPart.find(' '));
                    const ObjId before = TRY(readId(v.substr(0, dots)));
                    const ObjId after = TRY(readId(newPart));
                    // A type change's halves name one side each: the
                    // raw line's pair is the change the page shows.
                    if (!typeChange) d.index = {before, after};
                    sawIndex = true;
                } else if (line.starts_with("new file mode ")) {
                    d.after_mode = TRY(modeAfter(line, "new file mode "));
                } else if (line.starts_with("deleted file mode ")) {
                    d.before_mode = TRY(modeAfter(line, "deleted file mode "));
                } else if (line.starts_with("old mode ")) {
                    d.before_mode = TRY(modeAfter(line, "old mode "));
                } else if (line.starts_with("new mode ")) {
                    d.after_mode = TRY(modeAfter(line, "new mode "));
                } else {
                    log::error(line);
                }
                continue;
            }
            if (line.starts_with("--- ")) {
                std::string_view path = TRY(patchPath(mem, line.substr(4), "a/"));
                // A type change keeps its one path on both sides.
                if (!typeChange) d.before_path = path;
            } else if (line.starts_with("+++ ")) {
                std::string_view path = TRY(patchPath(mem, line.substr(4), "b/"));
                if (!typeChange) d.after_path = path;
            } else if (line.starts_with("@@ ") || line.starts_with("Binary files ")) {
                inContent = true;
                contentStart = lineStart;
                contentEnd = lineStart + line.size();
            } else {
                log::error(line);
            }
        }
        if (inContent) d.content = text.substr(contentStart, contentEnd - contentStart);
        out.diffs.push_back(d);
    }
    return {};
}

}  // namespace

Result<TreeDiff> parseTreeDiff(std::pmr::memory_resource* mem, std::string_view text) {
    SpanScope span(MK_HERE);
    TreeDiff out(mem);
    LineCursor cur{text};
    TRY(catchOutOfMemory([&]() -> Status {
        // Raw part: up to an empty line or the end.
        while (cur.at < text.size()) {
            std::string_view line = cur.peek();
            cur.advance();
            if (line.empty()) break;
            Result<RawDiffEntry> e = parseRawDiffLine(mem, line);
            if (!e) {
                log::error("unexpected raw diff line: ", line);
                return e.error();
            }
            out.raw_entries.push_back(*e);
            ++out.meta.files_changed;
        }
        return readSections(mem, out, cur);
    }));
    return out;
}

Result<TreeDiff> parseTreeDiffSections(std::pmr::memory_resource* mem, std::span<const RawDiffEntry> raw,
                                       std::string_view patch) {
    SpanScope span(MK_HERE);
    TreeDiff out(mem);
    LineCursor cur{patch};
    TRY(catchOutOfMemory([&]() -> Status {
        out.raw_entries.assign(raw.begin(), raw.end());
        out.meta.files_changed = static_cast<uint32_t>(raw.size());
        return readSections(mem, out, cur);
    }));
    return out;
}

std::array<char, 6> formatTreeMode(const TreeMode& mode) {
    std::array<char, 6> s{};
    s[0] = static_cast<char>('0' + mode.type / 100);
    s[1] = static_cast<char>('0' + (mode.type / 10) % 10);
    s[2] = static_cast<char>('0' + mode.type % 10);
    for (int i = 0; i < 3; ++i) s[3 + i] = static_cast<char>('0' + mode.perm[i]);
    return s;
}

}  // namespace mk::git
