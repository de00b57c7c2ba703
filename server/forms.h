// forms.h: query strings and form bodies, cookies, and request bodies.
//
//   FormFields f = TRY(parseForm(mem, "a=1&&b&c=x+y%2B&a=2"));
//   // (a, 1), (b, ""), (c, "x y+"), (a, 2), in that order
//   getFormValue(f, "a")  -> "1", and the pair is gone; next time "2"
//   std::string_view label = TRY(getFormStr(body, f, "label"));  // 400 if missing
//
// Names are kept as they stand (no "+" rule, no decoding); values have "+"
// turned into spaces and are then percent-decoded once, in their copy.
#pragma once

#include "support/url.h"

#include <cstddef>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "server/request.h"
#include "support/error.h"
#include "support/writer.h"

namespace mk {

// Request bodies above this are refused with 413 without being read: the
// forms this system takes are a few fields, and anything larger is abuse.
inline constexpr uint64_t kMaxRequestBody = 1048576;

struct FormField {
    std::string_view name;   // refers to the parsed text
    std::string_view value;  // a decoded copy in the allocator
};

// The pairs of a query or form body in source order, duplicates kept.
using FormFields = std::pmr::vector<FormField>;

// Splits on "&" (empty pieces skipped); a piece without "=" is a name with
// an empty value. OutOfMemory when the allocator gives out.
Result<FormFields> parseForm(std::pmr::memory_resource& mem, std::string_view text);

// The value of the first pair named `name` (exact, case-sensitive), which is
// removed from the list; or none.
std::optional<std::string_view> getFormValue(FormFields& fields, std::string_view name);

// The value, present and non-empty; otherwise 400 with the message
// "mising required form field '<name>'" and `answered()`.
Result<std::string_view> getFormStr(Writer& body, FormFields& fields, std::string_view name);

// 400 with "invalid form field '<name>' value: <value>"; returns `answered()`.
Status failInvalidFormField(Writer& body, std::string_view name, std::string_view value);

// The index of the member of `names` equal to the field's value (exact,
// case-sensitive); a missing or empty field, or one that names no member,
// gets its 400 answer and `answered()`.
Result<size_t> getFormEnumIndex(Writer& body, FormFields& fields, std::string_view name,
                                std::span<const std::string_view> names);

// The enumeration member whose name equals the field's value; `names` lists
// the members' names in value order.
template <class E, size_t N>
Result<E> getFormEnum(Writer& body, FormFields& fields, std::string_view name, const std::string_view (&names)[N]) {
    size_t i = TRY(getFormEnumIndex(body, fields, name, std::span<const std::string_view>(names, N)));
    return static_cast<E>(i);
}


// Cookie name -> value, both views into the header value, one entry per
// name (the first cookie of a name wins), in order of name: findCookie
// searches it by halves.
using CookieMap = std::pmr::vector<std::pair<std::string_view, std::string_view>>;

// What a parse of the "cookie" header cost: the names compared. Tests count
// it to hold that the work grows with the head's size.
struct CookieParseCost {
    uint64_t comparisons = 0;
};

// Splits the "cookie" header value on "; " exactly; a piece without "=" is
// skipped; nothing is trimmed or decoded. None gives an empty map.
Result<CookieMap> parseCookies(std::pmr::memory_resource& mem, std::optional<std::string_view> header,
                               CookieParseCost* cost = nullptr);
// The value of cookie `name`, or none; a parse's map is searched in
// logarithmic time.
std::optional<std::string_view> findCookie(const CookieMap& cookies, std::string_view name);

// Gives a client that asks to be told before it sends its body
// ("expect: 100-continue", any case) the interim "HTTP/1.1 100 Continue",
// unless some of the body is already in hand; nothing for any other
// request, or one without a connection. Call it once the body is going to
// be read (access granted, size accepted), before its pace starts: a
// refused request is answered at once, without it.
Status continueIfExpected(Request& request);

// The request body, read whole through the connection's reader (bytes that
// came with the head first), within a 60-second deadline besides the
// per-read time-out.
//   - "content-length" not a decimal number: InvalidCharacter or Overflow;
//   - above 1 MiB: 413 and `answered()`, nothing read;
//   - fewer bytes than announced before the client ended its side: 400
//     and `answered()` (a cut-off body is never taken for a complete one);
//     a reset is the socket's error (E_ECONNRESET), answered by no one;
//   - "expect: 100-continue" (any case) with nothing of the body yet in
//     hand: "HTTP/1.1 100 Continue" is sent first, so the client need not
//     wait for a time-out of its own before it sends;
//   - a body that falls behind the minimum pace (FrameLimits::requestBody,
//     counted from the start of the read), or outlasts kBodyDeadlineSeconds:
//     408 and `answered()`;
//   - no "content-length": "transfer-encoding" absent gives an empty body,
//     "chunked" 411 and `answered()`, anything else the error TE.
Result<std::string_view> readBody(Writer& body, std::pmr::memory_resource& mem);
// The same on a given request (tests, callers without the thread's slots).
Result<std::string_view> readBodyOf(Request& request, Writer& body, std::pmr::memory_resource& mem);

}  // namespace mk
