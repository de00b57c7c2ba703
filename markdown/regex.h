// regex.h: the small wrapper over PCRE (8-bit, version 1) that the Markdown
// scanners match with, and the process-wide slots that hold their compiled
// patterns.
//
// Every pattern is compiled once with UTF-8 mode and studied; every match is
// anchored at the subject's first byte. A match either gives the extent of
// the whole match (`regexExec`) or the end of the first capture group that
// took part (`regexGroupEnd`).
//
//   static PatternSlot atx{"#{1,6}[ \\t\\r\\n]"};
//   const Regex& re = TRY(slotRegex(atx));
//   auto m = regexExec(re, rest, log, kTrustedSubject);
//
// Hostile text must not pin a worker nor overflow its stack, so every match
// runs under a match limit and a recursion limit sized for a worker's stack.
// A limit hit, and a subject longer than PCRE can take, count as no match;
// each is logged at most once per `RegexLog`, which a render owns.
#pragma once

#include <pcre.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

#include "support/error.h"

namespace mk {

struct Regex {
    pcre* code = nullptr;
    pcre_extra* extra = nullptr;  // study data and the limits; never null once compiled
    unsigned captureCount = 0;
};

// Start and end offsets of a whole match; start is always 0 (anchored).
struct RegexMatch {
    size_t start = 0;
    size_t end = 0;
};

// How a match runs. Every match is anchored. `trustedUtf8` skips PCRE's
// validity check of the subject: only for text the caller has made valid
// UTF-8 (the renderer replaces every ill-formed byte before parsing), since
// PCRE's behaviour on an unchecked invalid subject is undefined.
struct RegexOptions {
    bool trustedUtf8 = false;
    // Raises the limits to PCRE's defaults; only for tests on short subjects
    // that compare a pattern with its hand-written replacement.
    bool unlimited = false;
    // A limit hit or an oversized subject is the error ExecError instead of
    // no match: for tests whose failure must not read as a clean "no".
    bool limitIsError = false;
};
inline constexpr RegexOptions kTrustedSubject{.trustedUtf8 = true};

// Which warnings a render has already logged, so that a hostile document
// cannot flood the log with one line per failed match.
struct RegexLog {
    bool limitLogged = false;
    bool lengthLogged = false;
    bool execErrorLogged = false;
};

// Compiles and studies `pattern` with PCRE_UTF8. On failure logs
// "pcre_compile (at N): message" or "pcre_study: message" and returns
// CompileError (OutOfMemory when PCRE ran out of memory).
Result<Regex> regexCompile(const char* pattern);
// Releases a Regex made by regexCompile outside a slot.
void regexFree(Regex& re);

// Anchored whole match. Absent when the pattern does not match, when a limit
// was hit or the subject is longer than PCRE's signed 32-bit length (both
// logged once per `log`; ExecError instead with `limitIsError`). PCRE running out of memory: OutOfMemory. Any other
// PCRE error: logged as "pcre_exec: " and the code, then ExecError.
Result<std::optional<RegexMatch>> regexExec(const Regex& re, std::string_view subject, RegexLog& log,
                                            RegexOptions options = {});

// Anchored match; the end offset of the first capture group that took part.
// Absent on no match, a limit or length hit, or any PCRE error other than
// lack of memory (logged as regexExec does); OutOfMemory on lack of memory.
// Only for patterns in which every match sets a group; a match without one
// is a bug.
Result<std::optional<size_t>> regexGroupEnd(const Regex& re, std::string_view subject, RegexLog& log,
                                            RegexOptions options = {});

// Logs "pcre_exec: " and the code.
void logPcreExecError(int code);

// The recursion limit every match runs under, as the wrapper sets it.
unsigned long regexRecursionLimit();

// One process-wide compiled pattern, filled exactly once on first use and
// never released. Constant-initialised, so a slot may be a namespace-scope
// static.
class PatternSlot {
  public:
    explicit constexpr PatternSlot(const char* pattern) : pattern_(pattern) {}
    const char* pattern() const { return pattern_; }

  private:
    friend Result<const Regex*> slotRegex(PatternSlot& slot);
    const char* pattern_;
    std::once_flag once_;
    Regex regex_;
};

// The slot's compiled pattern, compiling it on first use. OutOfMemory when
// PCRE had no memory (the slot stays empty and a later call tries again);
// any other compile failure is a bug, since the patterns are fixed texts.
Result<const Regex*> slotRegex(PatternSlot& slot);

}  // namespace mk
