// search_data.h: the code search, /{repo}/search/{ref}/?q=PATTERN: the
// lines of one commit's text files that a PCRE pattern matches, and the
// page's rendering.
//
//   CodeSearchPattern pattern;
//   uint16_t status = 0;
//   std::string refusal = pattern.compile(q, limits, status);   // "" or the refusal's text
//   CodeSearchData data = TRY(gatherCodeSearch(repo, commit.tree, pattern, limits));
//   if (data.execError) { 400 "pcre_exec failed: " + code }
//   if (!data.complete) { drop "etag" and "cache-control" }
//   TRY(renderCodeSearchPage(mem, body, codeSearchPageContext(frame, q, data)));
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pages/repo_frame.h"
#include "repo/git_repo.h"
#include "support/error.h"
#include "support/writer.h"
#include "templates/context/search3.h"

struct real_pcre;
struct pcre_extra;

namespace mk {

// The bounds of one search. A visitor's pattern runs over every line of a
// tree, so each of its costs has a ceiling.
struct CodeSearchLimits {
    using Clock = std::chrono::steady_clock;
    // The search stops, showing what it found, at the first file, or the
    // first line of a run of 256, it reaches once the clock has passed this
    // point; none: kCodeSearchTimeLimit after it starts. Tests give a point
    // already past or the farthest one.
    std::optional<Clock::time_point> deadline;
    size_t maxFiles = 250;    // files listed; later ones only counted
    size_t maxRows = 10000;   // rows listed over all files; later lines only counted
    // Backtracking steps of one line (about a few milliseconds) and nested
    // calls (PCRE takes some 500 bytes of stack a level; a worker has 16 MiB).
    unsigned long matchLimit = 1000000;
    unsigned long recursionLimit = 10000;
};
inline constexpr std::chrono::seconds kCodeSearchTimeLimit{5};
// Lines longer than this are never searched (minified or generated files).
inline constexpr size_t kCodeSearchMaxLine = 1024;

// A compiled and studied pattern, bytes against bytes (no UTF-8 mode).
class CodeSearchPattern {
  public:
    CodeSearchPattern() = default;
    ~CodeSearchPattern();
    CodeSearchPattern(const CodeSearchPattern&) = delete;
    CodeSearchPattern& operator=(const CodeSearchPattern&) = delete;

    // "" on success; otherwise the message of the 400 (or, for the capture
    // count, 500) answer, after its status line: "pcre_compile failed (at
    // N): MESSAGE\n" or "pcre_study failed: MESSAGE\n". `status` tells which.
    std::string compile(std::string_view pattern, const CodeSearchLimits& limits, uint16_t& status);

    // pcre_exec from offset 0: >= 0 a match, whose byte offsets go to
    // `start` and `end`; -1 none; other values are PCRE's error codes.
    int exec(std::string_view line, int& start, int& end) const;

    // The pattern's bytes when they are a plain literal (no byte PCRE
    // reads as syntax) whose search cannot reach the limits: a line
    // matches exactly when it holds them, so a search may skip the lines
    // without them. Empty otherwise.
    std::string_view literal() const { return literal_; }
    // Where the literal is first found in `text` at or after `from`; npos
    // when it is not.
    size_t findLiteral(std::string_view text, size_t from) const;

  private:
    std::string literal_;
    size_t rareAt_ = 0;  // the literal's byte least likely in source text
    real_pcre* re_ = nullptr;
    pcre_extra* extra_ = nullptr;
    bool ownExtra_ = false;
};

struct CodeSearchData {
    explicit CodeSearchData(std::pmr::memory_resource* r) : files(r), hitLists(r) {}
    std::pmr::vector<Search3File> files;  // walk order
    std::pmr::deque<std::pmr::vector<Search3Hit>> hitLists;  // what `files` points into
    uint64_t found_matches = 0;
    uint64_t found_files = 0;
    uint64_t overflow_count = 0;
    uint64_t rows = 0;  // listed
    // False when the deadline cut the search short: another request may
    // find more, so the answer must not be cached.
    bool complete = true;
    // PCRE's code for the first line that hit a match or recursion limit:
    // the pattern is at fault and the search ended there.
    std::optional<int> execError;
};

// Every line of every blob (files and symbolic links) below `tree` that is
// valid UTF-8, split at "\n" (the text after the last one is a line too),
// lines over kCodeSearchMaxLine skipped but numbered. One blob is held at a
// time.
Result<CodeSearchData> gatherCodeSearch(git::GitRepo& repo, const git::ObjId& tree, const CodeSearchPattern& pattern,
                                        CodeSearchLimits limits = {});

// The UTF-16 units of `line` before byte `offset` (a character cut by the
// offset counts whole).
uint64_t utf16Offset(std::string_view line, size_t offset);

Search3Context codeSearchPageContext(const RepoPageFrame& frame, std::string_view pattern,
                                     const CodeSearchData& data);

Status renderCodeSearchPage(std::pmr::memory_resource& alloc, Writer& w, const Search3Context& ctx);

}  // namespace mk
