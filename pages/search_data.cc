// search_data.cc: a PCRE pattern over every line of a tree's text files.
#include "pages/search_data.h"

#include <pcre.h>

#include <algorithm>
#include <cstring>

#include "support/memory.h"
#include "support/utf8.h"
#include "tracing/trace.h"
#include "vimo/search3.h"

namespace mk {

namespace {

constexpr size_t kClockStride = 256;

// How common a byte is in source text, roughly: white space and the
// commonest lower-case letters first. The literal search looks for the
// rarest byte of the literal, so that it stops as seldom as it can.
int commonness(unsigned char c) {
    static constexpr std::string_view kCommonFirst = " \netaoinsrlhdcum\tpfg_(),;.ybw=\"v*-kx>";
    const size_t at = kCommonFirst.find(static_cast<char>(c));
    if (at != std::string_view::npos) return static_cast<int>(kCommonFirst.size() - at) + 100;
    if (c >= 'A' && c <= 'Z') return 60;
    if (c >= '0' && c <= '9') return 50;
    return c < 0x80 ? 40 : 10;
}

// The line feeds in [p, p + n), eight bytes at a time: a byte's high bit in
// `hit` is set exactly when the byte is a line feed, and the multiply adds
// those bits up into the top byte (a popcount is a library call on the
// baseline instruction set).
uint64_t countLineFeeds(const char* p, size_t n) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kLow7 = 0x7F7F7F7F7F7F7F7Full;
    uint64_t count = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        const uint64_t x = w ^ (kOnes * '\n');
        const uint64_t hit = ~(((x & kLow7) + kLow7) | x | kLow7);
        count += ((hit >> 7) * kOnes) >> 56;
    }
    for (; i < n; ++i) count += p[i] == '\n';
    return count;
}

}  // namespace

CodeSearchPattern::~CodeSearchPattern() {
    if (ownExtra_) {
        pcre_free(extra_);
    } else if (extra_ != nullptr) {
        pcre_free_study(extra_);
    }
    if (re_ != nullptr) pcre_free(re_);
}

std::string CodeSearchPattern::compile(std::string_view pattern, const CodeSearchLimits& limits,
                                       uint16_t& status) {
    const std::string text(pattern);  // NUL-terminated: PCRE reads up to the first NUL
    const char* message = nullptr;
    int offset = 0;
    re_ = pcre_compile(text.c_str(), 0, &message, &offset, nullptr);
    status = 400;
    if (re_ == nullptr) {
        return "pcre_compile failed (at " + std::to_string(offset) + "): " + (message ? message : "") + "\n";
    }
    message = nullptr;
    extra_ = pcre_study(re_, 0, &message);
    if (message != nullptr) return std::string("pcre_study failed: ") + message + "\n";
    int captures = 0;
    if (pcre_fullinfo(re_, extra_, PCRE_INFO_CAPTURECOUNT, &captures) != 0) {
        status = 500;
        return "requesting PCRE_INFO_CAPTURECOUNT failed\n";
    }
    if (extra_ == nullptr) {
        // Study found nothing to keep; the limits need a block of their own.
        extra_ = static_cast<pcre_extra*>(pcre_malloc(sizeof(pcre_extra)));
        if (extra_ == nullptr) {
            status = 500;
            return "out of memory\n";
        }
        std::memset(extra_, 0, sizeof(pcre_extra));
        ownExtra_ = true;
    }
    extra_->flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    extra_->match_limit = limits.matchLimit;
    extra_->match_limit_recursion = limits.recursionLimit;
    // A literal's search tries each start of a line once, one level deep:
    // within the limits for any line that is searched at all.
    const bool plain = !pattern.empty() && std::all_of(pattern.begin(), pattern.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b != 0 && std::strchr("\\^$.|?*+()[]{}", c) == nullptr;
    });
    if (plain && limits.matchLimit > 2 * kCodeSearchMaxLine && limits.recursionLimit >= 8) {
        literal_ = pattern;
        for (size_t i = 1; i < literal_.size(); ++i)
            if (commonness(static_cast<unsigned char>(literal_[i])) <
                commonness(static_cast<unsigned char>(literal_[rareAt_])))
                rareAt_ = i;
    }
    status = 200;
    return {};
}

size_t CodeSearchPattern::findLiteral(std::string_view text, size_t from) const {
    // memchr runs far faster than any search for several bytes; it is
    // pointed at the byte that stops it least often.
    const size_t n = literal_.size();
    const char rare = literal_[rareAt_];
    while (from <= text.size() && text.size() - from >= n) {
        const void* hit = std::memchr(text.data() + from + rareAt_, rare, text.size() - from - n + 1);
        if (hit == nullptr) return std::string_view::npos;
        const size_t start = static_cast<size_t>(static_cast<const char*>(hit) - text.data()) - rareAt_;
        if (std::memcmp(text.data() + start, literal_.data(), n) == 0) return start;
        from = start + 1;
    }
    return std::string_view::npos;
}

int CodeSearchPattern::exec(std::string_view line, int& start, int& end) const {
    int ovector[3] = {0, 0, 0};
    const int rc = pcre_exec(re_, extra_, line.data(), static_cast<int>(line.size()), 0, 0, ovector, 3);
    start = ovector[0];
    end = ovector[1];
    return rc;
}

uint64_t utf16Offset(std::string_view line, size_t offset) {
    uint64_t units = 0;
    for (size_t i = 0; i < offset && i < line.size(); ++i) {
        const auto b = static_cast<unsigned char>(line[i]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte
        units += b >= 0xF0 ? 2 : 1;        // four bytes: a surrogate pair
    }
    return units;
}

Result<CodeSearchData> gatherCodeSearch(git::GitRepo& repo, const git::ObjId& tree, const CodeSearchPattern& pattern,
                                        CodeSearchLimits limits) {
    SpanScope span(MK_HERE);
    using Clock = CodeSearchLimits::Clock;
    const Clock::time_point deadline = limits.deadline.value_or(Clock::now() + kCodeSearchTimeLimit);
    std::pmr::memory_resource& mem = *repo.resource();
    CodeSearchData out(&mem);
    const git::Tree* root = TRY(repo.getTreeUnwrap(tree, true));
    git::TreeWalker walker(repo, *root);
    // The clock is read before each file and at every kClockStride-th line:
    // a line's search takes well under a microsecond, the clock a good part
    // of one.
    size_t untilClock = 0;
    for (;;) {
        auto item = TRY(walker.next());
        if (!item) break;
        if (item->entry->type != git::ObjectType::blob) continue;
        if (Clock::now() >= deadline) {
            out.complete = false;
            break;
        }
        // Read fresh and dropped at the end of this turn: the search holds
        // one blob, never the tree's.
        auto read = repo.getObjectOwned(item->entry->id);
        // A file past what is read whole is passed over, as one that is no
        // text is.
        if (!read && read.error() == Error::ObjectTooLarge) continue;
        auto blob = TRY(std::move(read));
        if (!blob || blob->type != git::ObjectType::blob) return Error::MissingGitObject;
        const std::string_view text = blob->data;

        const uint64_t rowsBefore = out.rows;
        const bool listing = out.files.size() < limits.maxFiles;
        std::pmr::vector<Search3Hit> hits(&mem);
        uint64_t matched = 0;
        // What to do with one line: false when the search ends here (the
        // deadline, or the pattern's fault in execError).
        auto searchLine = [&](std::string_view line, uint64_t lineNo) -> Result<bool> {
            if (line.size() > kCodeSearchMaxLine) return true;
            if (untilClock == 0) {
                if (Clock::now() >= deadline) {
                    out.complete = false;
                    return false;
                }
                untilClock = kClockStride;
            }
            --untilClock;
            int start = 0, end = 0;
            const int rc = pattern.exec(line, start, end);
            if (rc == PCRE_ERROR_NOMATCH) return true;
            if (rc == PCRE_ERROR_NOMEMORY) return Error::OutOfMemory;
            if (rc < 0) {
                out.execError = rc;
                return false;
            }
            ++matched;
            if (!listing || out.rows >= limits.maxRows) return true;
            auto* copy = static_cast<char*>(tryAllocate(mem, line.size() + 1, 1));
            if (copy == nullptr) return Error::OutOfMemory;
            std::memcpy(copy, line.data(), line.size());
            hits.push_back(Search3Hit{std::string_view(copy, line.size()), lineNo, utf16Offset(line, start),
                                      utf16Offset(line, end)});
            ++out.rows;
            return true;
        };
        bool goOn = true;
        if (const std::string_view literal = pattern.literal(); !literal.empty()) {
            // Only the lines that hold the literal can match: the text is
            // searched for it whole, and the lines between are counted, not
            // visited. The pattern still decides each line that holds it.
            uint64_t lineNo = 1;
            size_t counted = 0;  // lineNo is the number of the line at `counted`
            for (size_t from = 0; goOn && from <= text.size();) {
                const size_t at = pattern.findLiteral(text, from);
                if (at == std::string_view::npos) break;
                const size_t bol = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;  // npos + 1 is 0
                size_t eol = text.find('\n', at);
                if (eol == std::string_view::npos) eol = text.size();
                lineNo += countLineFeeds(text.data() + counted, bol - counted);
                counted = bol;
                goOn = TRY(searchLine(text.substr(bol, eol - bol), lineNo));
                from = eol + 1;
            }
        } else {
            uint64_t lineNo = 0;
            for (size_t at = 0; goOn && at <= text.size();) {
                size_t nl = text.find('\n', at);
                if (nl == std::string_view::npos) nl = text.size();
                const std::string_view line = text.substr(at, nl - at);
                at = nl + 1;
                ++lineNo;
                goOn = TRY(searchLine(line, lineNo));
            }
        }
        // Only text is searched, but a file the pattern found nothing in
        // needs no check: its answer is the same either way.
        if ((matched > 0 || out.execError) && !isValidUtf8(text)) {
            out.rows = rowsBefore;
            out.execError.reset();
            if (!out.complete) break;
            continue;
        }
        if (out.execError) return out;
        if (matched > 0) {
            out.found_matches += matched;
            ++out.found_files;
            if (listing) {
                auto* path = static_cast<char*>(tryAllocate(mem, item->path.size() + 1, 1));
                if (path == nullptr) return Error::OutOfMemory;
                std::memcpy(path, item->path.data(), item->path.size());
                out.hitLists.push_back(std::move(hits));
                out.files.push_back(Search3File{std::string_view(path, item->path.size()), out.hitLists.back()});
            } else {
                ++out.overflow_count;
            }
        }
        if (!out.complete) break;
    }
    return out;
}

Search3Context codeSearchPageContext(const RepoPageFrame& frame, std::string_view pattern,
                                     const CodeSearchData& data) {
    Search3Context ctx{repoPageContext(frame)};
    ctx.pattern = pattern;
    ctx.sfiles = data.files;
    ctx.found_matches = data.found_matches;
    ctx.found_files = data.found_files;
    ctx.overflow_count = data.overflow_count;
    return ctx;
}

Status renderCodeSearchPage(std::pmr::memory_resource& alloc, Writer& w, const Search3Context& ctx) {
    return vimo::compile(alloc, w, ctx);
}

}  // namespace mk
