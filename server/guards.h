// guards.h: the common refusals and short cuts of every handler.
//
// A helper that has written a complete answer returns `answered()` (the
// error HttpNoOp); the handler passes it up unchanged and the frame sends
// the response as it stands:
//
//   TRY(ensureMethod(body));          // 405 for anything but GET
//   TRY(ensureNoQuery(req, body));    // 404 for a query longer than "?"
//
// The body of a failure answer (the "status text") is the code, a space, its
// reason phrase, "\n", the message (empty for plain status failures) and
// "\n": a plain 404 writes "404 Not Found\n\n". Errors of these body writes
// are ignored: the status is set first and the answer keeps it.
//
// The helpers work on the thread's current request and response (see
// frame.h) or on the ones given, and each opens a span of its own.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory_resource>
#include <optional>
#include <string_view>

#include "server/request.h"
#include "server/response.h"
#include "storage/model.h"
#include "support/error.h"
#include "support/writer.h"
#include "templates/context/404.h"

namespace mk {

// Writes code, " ", phrase, "\n"; the writer's error.
Status writeStatusLine(Writer& body, uint16_t status);

// Sets the current response's status and writes the status text with no
// message. The caller returns `answered()`.
void failStatus(Writer& body, uint16_t status);
// failStatus inside a span of its own; returns `answered()` for the caller to
// pass on.
Status fail(Writer& body, uint16_t status);
// The failure scheme with a message: status, then the status text whose
// second line is `message`. Returns `answered()`.
Status failWithMessage(Writer& body, uint16_t status, std::string_view message);
// The condition guard: fails with `status` and `message` when `condition`
// is false, passes otherwise.
Status ensureCondition(Writer& body, bool condition, uint16_t status, std::string_view message);

// The name checks of the new-repository page and the repository settings:
// 400 "invalid repository name" / "repository by that name is already
// taken" and `answered()` when `condition` is false.
Status assertRepoNameValid(Writer& body, bool condition);
Status assertRepoNameFree(Writer& body, bool condition);

// The guard of the site's state-changing forms: a POST that a browser sent
// from another site gets 403 "cross-site form refused" and `answered()` before
// anything is read or stored. A browser sent it from elsewhere when its
// "sec-fetch-site" is anything but "same-origin", or, without that header,
// when the host and port of its "origin" (else its "referer") differ from
// "x-forwarded-host" (else "host"), letter case aside. With neither
// "origin" nor "referer" (not a browser) it passes.
bool isSameOriginPost(const Request& request);
Status ensureSameOrigin(const Request& request, Writer& body);

// Status 303 with "location" `location`, no body; returns `answered()` (or the
// header list's error, such as a location holding CR or LF).
Status redirectTo(Response& response, std::string_view location);

// Only GET passes (HEAD included in the refusal): 405.
Status ensureMethod(Writer& body);
// A query of "?" alone, or none, passes; a longer one gets 404.
Status ensureNoQuery(const Request& request, Writer& body);
// A path ending in "/" passes; otherwise 303 with "location" set to the
// path and "/" (an empty path goes to "/"), no body, no query carried over.
// A path holding CR, LF or NUL is refused (InvalidHeaderValue) rather than
// put in the header.
Status ensureTrailingSlashPath(std::pmr::memory_resource& mem, std::string_view path);

// The ETag of `parts` (buildVersion, the user's Ulid text or "0000", an
// object id, and the page's own one or two parts): a double quote, the 40
// hex digits of the SHA-1 of the parts joined with nothing between them, a
// double quote. When "if-none-match" equals it byte for byte: 304, nothing
// written, `answered()`. Otherwise adds "etag" and "cache-control: private,
// max-age=60" and returns nothing.
Status notModified(const Request& request, Response& response, std::initializer_list<std::string_view> parts);
// The ETag text itself (42 bytes).
Result<std::array<char, 42>> etagOf(std::initializer_list<std::string_view> parts);

// The not-found page's context for `user` (none for an anonymous visitor)
// with the process's Git version and server title and the current time in
// UTC. The texts point into the process-wide values, which outlive every
// request.
Page404Context page404ContextNow(const User* user);

// Status 404, "content-type: text/html", "x-page: 404" and the HTML 404
// page. Returns `answered()`, or the error of a header addition or a write.
Status respond404(Writer& body, std::pmr::memory_resource& mem, Response& response, const User* user);

}  // namespace mk
