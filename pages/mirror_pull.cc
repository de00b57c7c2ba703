#include "pages/repo.h"

#include "repo/mirrors.h"
#include "repo/pull_keys.h"
#include "server/frame.h"
#include "server/guards.h"
#include "support/costly.h"
#include "support/digest.h"
#include "support/encode.h"
#include "support/fd.h"
#include "support/log.h"
#include "support/strings.h"
#include "tracing/trace.h"

namespace mk {

Status handler_repo_pull(const RepoPageArgs& args) {
    Span span;
    beginSpan(span, MK_HERE);
    ScopeExit endSpanOnExit([&] { endSpan(span); });
    // A mirror's pull is served as it always was, apart from the pages'
    // places for costly work.
    exemptFromCostlyPlaces();
    ResponseBody& body = args.body;
    RepoEntry& entry = args.entry;

    if (args.path.position || args.row || !entry.isMirror()) return fail(body, 404);
    // A refused poll means a mirror misses its hour: the operator hears of
    // it. Anybody may call this, though, so a mirror's refusals make one
    // line a minute at most, which counts those it stands for.
    auto refuse = [&](uint16_t status, std::string_view message) {
        if (std::optional<uint64_t> counted = pullRefusals().note(entry.name)) {
            const std::string since =
                *counted == 0 ? std::string() : strCat(" (and ", *counted, " more refusals since the last line)");
            log::warningIn("mirror", "pull of '", entry.name, "' refused (", status, "): ", message, since);
        }
        return failWithMessage(body, status, message);
    };
    std::optional<std::string_view> auth = args.request.headers.getHeader("authorization");
    if (!auth) return refuse(401, "no authorization");
    if (!auth->starts_with("Basic ")) return refuse(401, "not basic");
    std::string_view text = auth->substr(6);
    // Malformed Base64 is refused, never taken for an empty answer.
    Result<size_t> decodedLength = base64DecodedLength(text, Base64Padding::Padded);
    if (!decodedLength) return refuse(401, "bad base64");
    if (*decodedLength != 33) return refuse(403, "bad length");
    char decoded[33];
    Result<size_t> n = base64DecodeInto(text, Base64Padding::Padded, decoded);
    if (!n || *n != 33) return refuse(401, "bad base64");
    for (size_t i = 0; i < 32; ++i) {
        if (!isHexDigit(decoded[i])) return refuse(403, "not all hex");
    }
    if (decoded[32] != ':') return refuse(403, "non empty password");
    // The mirror's key, whichever server on the data directory drew it; it
    // opens this pull alone, and the mirror has a new one from here on.
    if (!TRY(spendPullKey(rootRepoMap(), entry, std::string_view(decoded, 32)))) return refuse(403, "key mismach");

    const int client = args.request.connection != nullptr ? args.request.connection->socket : -1;
    Result<int> opened = repoDir(entry);
    if (!opened && folderFault(opened.error()) != FolderFault::None)
        return failFolderFault(args.response, body, opened.error());
    const int dir = TRY(std::move(opened));
    const Result<std::optional<std::string>> headBefore = headIdOf(dir);
    ChildResult r = TRY(fetchMirror(entry, currentLimits().upstreamFetch, client));
    if (r.term.success()) {
        TRY(body.write(strCat("OK\n\n===stdout===\n", r.out)));
    } else {
        std::string_view kind = "unknown";
        switch (r.term.kind) {
            case Term::Kind::Exited: kind = "exited"; break;
            case Term::Kind::Signal: kind = "signal"; break;
            case Term::Kind::Stopped: kind = "stopped"; break;
            case Term::Kind::Unknown: break;
        }
        TRY(body.write(strCat("fetch failed\n", kind, ": ", r.term.code, "\n\n===stdout===\n", r.out,
                              "\n===stderr===\n", r.err)));
    }
    // The answer is written; the entry is not touched after the rebuild.
    // Every server serves the one mirror directory: a HEAD the fetch moved
    // is told to all of them. The note only records the fetch, which has
    // happened: one the database cannot take (its disk full, its lock held)
    // is told once and does not turn the pull into a failure; the first
    // reader of the mirror's HEAD on any server stores it (followHeadSeen).
    Status noted = refreshAfterRefsMoved(entry, dir, headBefore);
    if (!noted && firstNoteFailure(entry, noted.error()))
        log::errorIn("mirror", "pull of '", entry.name, "' fetched, but its change note could not be stored (",
                     errorName(noted.error()),
                     "): no server's map follows it until a reader of the mirror's HEAD can store it");
    return {};
}

}  // namespace mk
