// regex.cc: compiling and running the renderer's PCRE patterns.
#include "markdown/regex.h"

#include <climits>
#include <new>

#include "support/log.h"
#include "support/memory.h"
#include "support/strings.h"

namespace mk {

namespace {

// A match may run PCRE's internal match function this many times. The
// renderer's patterns succeed without backtracking, so a legitimate match
// needs far fewer calls; only a failing scan of hostile text gets near it,
// and it then counts as no match instead of pinning the worker.
constexpr unsigned long kMatchLimit = 1000000;

// PCRE recurses on the machine stack (this build has no heap frames), one
// frame per nested backtracking point. Workers have 16 MiB stacks and tests
// run on 8 MiB ones; matches get at most 1 MiB of it.
constexpr size_t kStackBudget = 1 << 20;

unsigned long computeRecursionLimit() {
    // With these arguments pcre_exec reports the size of its stack frame,
    // negated (PCRE 8.30 and later).
    int frame = pcre_exec(nullptr, nullptr, nullptr, -999, -999, 0, nullptr, 0);
    size_t size = frame < 0 ? static_cast<size_t>(-frame) : 0;
    if (size < 64 || size > 64 * 1024) size = 1024;  // an unexpected answer: assume a large frame
    return kStackBudget / size;
}

const unsigned long gRecursionLimit = computeRecursionLimit();

void setLimits(pcre_extra& extra, bool unlimited) {
    extra.flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    extra.match_limit = unlimited ? 10000000 : kMatchLimit;
    extra.match_limit_recursion = unlimited ? 10000000 : gRecursionLimit;
}

// Runs the match. Returns PCRE's result, or PCRE_ERROR_NOMATCH after logging
// once for a limit hit or an oversized subject (PCRE_ERROR_INTERNAL with
// `limitIsError`).
int execute(const Regex& re, std::string_view subject, RegexLog& log, RegexOptions options, int* ovector,
            int ovecsize) {
    if (subject.size() > static_cast<size_t>(INT_MAX)) {
        if (!log.lengthLogged) {
            log.lengthLogged = true;
            log::warning("pcre_exec: subject of ", subject.size(), " bytes is longer than PCRE takes\n");
        }
        return options.limitIsError ? PCRE_ERROR_INTERNAL : PCRE_ERROR_NOMATCH;
    }
    pcre_extra extra = *re.extra;
    if (options.unlimited) setLimits(extra, true);
    int opts = PCRE_ANCHORED | (options.trustedUtf8 ? PCRE_NO_UTF8_CHECK : 0);
    int rc = pcre_exec(re.code, &extra, subject.data(), static_cast<int>(subject.size()), 0, opts, ovector,
                       ovecsize);
    if (rc == PCRE_ERROR_MATCHLIMIT || rc == PCRE_ERROR_RECURSIONLIMIT) {
        if (!log.limitLogged) {
            log.limitLogged = true;
            log::warning("pcre_exec: ", rc, " (limit reached; counted as no match)\n");
        }
        return options.limitIsError ? PCRE_ERROR_INTERNAL : PCRE_ERROR_NOMATCH;
    }
    return rc;
}

}  // namespace

unsigned long regexRecursionLimit() { return gRecursionLimit; }

void logPcreExecError(int code) { log::warning("pcre_exec: ", code, "\n"); }

Result<Regex> regexCompile(const char* pattern) {
    const char* message = nullptr;
    int offset = 0;
    int code = 0;
    pcre* compiled = pcre_compile2(pattern, PCRE_UTF8, &code, &message, &offset, nullptr);
    if (!compiled) {
        // Compile error 21 is "failed to get memory".
        if (code == 21) return Error::OutOfMemory;
        log::warning("pcre_compile (at ", offset, "): ", message ? message : "", "\n");
        return Error::CompileError;
    }
    const char* studyError = nullptr;
    pcre_extra* studied = pcre_study(compiled, 0, &studyError);
    if (studyError) {
        log::warning("pcre_study: ", studyError, "\n");
        pcre_free(compiled);
        return Error::CompileError;
    }
    if (!studied) {
        // Studying found nothing to add; an extra block is still needed to
        // carry the limits.
        studied = static_cast<pcre_extra*>(pcre_malloc(sizeof(pcre_extra)));
        if (!studied) {
            pcre_free(compiled);
            return Error::OutOfMemory;
        }
        *studied = pcre_extra{};
    }
    setLimits(*studied, false);
    int count = 0;
    if (pcre_fullinfo(compiled, studied, PCRE_INFO_CAPTURECOUNT, &count) != 0 || count < 0) {
        panic("could not request PCRE_INFO_CAPTURECOUNT");
    }
    Regex re;
    re.code = compiled;
    re.extra = studied;
    re.captureCount = static_cast<unsigned>(count);
    return re;
}

void regexFree(Regex& re) {
    if (re.extra) {
        // pcre_free_study handles a study block and our plain one alike:
        // it frees the JIT data only when the flag says there is some.
        pcre_free_study(re.extra);
    }
    if (re.code) pcre_free(re.code);
    re = Regex{};
}

Result<std::optional<RegexMatch>> regexExec(const Regex& re, std::string_view subject, RegexLog& log,
                                            RegexOptions options) {
    int ovector[3];
    int rc = execute(re, subject, log, options, ovector, 3);
    if (rc == PCRE_ERROR_NOMATCH) return std::optional<RegexMatch>();
    if (rc == PCRE_ERROR_NOMEMORY) return Error::OutOfMemory;
    if (rc < 0) {
        if (!log.execErrorLogged) {
            log.execErrorLogged = true;
            logPcreExecError(rc);
        }
        return Error::ExecError;
    }
    return std::optional<RegexMatch>(RegexMatch{static_cast<size_t>(ovector[0]), static_cast<size_t>(ovector[1])});
}

Result<std::optional<size_t>> regexGroupEnd(const Regex& re, std::string_view subject, RegexLog& log,
                                            RegexOptions options) {
    // The wrapper's patterns have a handful of groups; the offsets live on
    // this call's stack.
    constexpr unsigned kMaxGroups = 15;
    MK_ASSERT(re.captureCount <= kMaxGroups);
    int ovector[(kMaxGroups + 1) * 3];
    int size = static_cast<int>((re.captureCount + 1) * 3);
    int rc = execute(re, subject, log, options, ovector, size);
    if (rc == PCRE_ERROR_NOMATCH) return std::optional<size_t>();
    if (rc == PCRE_ERROR_NOMEMORY) return Error::OutOfMemory;
    if (rc < 0) {
        if (!log.execErrorLogged) {
            log.execErrorLogged = true;
            logPcreExecError(rc);
        }
        return std::optional<size_t>();
    }
    if (rc == 0) panic("pcre_exec: offsets did not fit");
    for (int group = 1; group < rc; ++group) {
        if (ovector[group * 2] >= 0) return std::optional<size_t>(static_cast<size_t>(ovector[group * 2 + 1]));
    }
    panic("no matching capture group");
}

Result<const Regex*> slotRegex(PatternSlot& slot) {
    TRY(catchOutOfMemory([&] {
        std::call_once(slot.once_, [&slot] {
            Result<Regex> re = regexCompile(slot.pattern_);
            // Leaving by an exception leaves the flag unset, so the next
            // caller tries again once memory is back.
            if (!re && re.error() == Error::OutOfMemory) throw std::bad_alloc();
            if (!re) panic(strCat("fixed pattern did not compile: ", slot.pattern_));
            slot.regex_ = *re;
        });
    }));
    return &slot.regex_;
}

}  // namespace mk
