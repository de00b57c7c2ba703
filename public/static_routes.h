// static_routes.h: what the server answers for its built-in files, worked
// out from plain inputs so that the request frame only copies the answer
// into its response.
//
// Two caching schemes:
//   - package files under "/-/npm/" (answerNpm) are always immutable and
//     refuse any query;
//   - the site's own files (answerBuiltinPath) get the same bytes for any
//     query, and the immutable header only when the first "h" of the query
//     is their content hash text.
//
// A handler built on these, for an answer `a`:
//   if (a.refused) { failStatus(a.status); return answered(); }
//   record a.traceRoute; if (!a.xRoute.empty()) setHeader("x-route", a.xRoute);
//   if (!a.contentType.empty()) addHeader("content-type", a.contentType);
//   if (a.immutable) addHeader("cache-control", kImmutableCacheControl);
//   write a.body (the status stays 200).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mk {

struct StaticAnswer {
    uint16_t status = 200;
    // The request is refused with `status` (404 or 405): the caller writes
    // its fail text and ends with `answered()`; nothing below applies.
    bool refused = false;
    std::string_view traceRoute;   // route to record in the trace state; empty: none
    std::string_view xRoute;       // value of "x-route"; empty: no header
    std::string_view contentType;  // empty: no "content-type"
    bool immutable = false;        // add "cache-control" kImmutableCacheControl
    std::string_view body;         // the file's bytes, constant for the process
};

// The files the site serves at its root, each at "/" followed by its name,
// ahead of any repository: the plain sheet (answerBuiltinPath) and the
// robots text (the router's table, at any depth below it). No repository or
// mirror may take one as its first segment: its pages would never be
// reached, and the file's answer would change for everybody.
inline constexpr std::string_view kPlainSheetName = "theme.css";
inline constexpr std::string_view kRobotsName = "robots.txt";
inline constexpr std::string_view kRootFileNames[] = {kPlainSheetName, kRobotsName};

// Whether `segment` (one path segment, decoded) names one of kRootFileNames.
bool isRootFileName(std::string_view segment);

// Whether a repository whose first path segment is `segment` meets the
// paths the router answers itself, ahead of any repository: the site's
// pages under "-" and the files of kRootFileNames.
bool siteAnswersFirstSegment(std::string_view segment);

// The paths the router answers before anything else, compared exactly and in
// this order: "/theme.css" (GET only, no query), then "/-/script.js",
// "/-/style3.css", "/-/bars.svg", "/-/count.goatcounter.js", "/-/theme.css",
// "/-/gov.css/uswds.css", "/-/gov.css/system-tokens.css" and
// "/-/gov.css/theme-tokens.css" (any method, any query). `query` is the
// request's query with its leading "?" (empty when there is none). None for
// every other path.
std::optional<StaticAnswer> answerBuiltinPath(std::string_view path, std::string_view query,
                                              bool methodIsGet);

// A path under "/-/npm": the package file it names, or a refusal with 404
// for an unknown path or a query longer than a bare "?". The method does not
// matter.
StaticAnswer answerNpm(std::string_view path, std::string_view query);

// True when the first query pair named exactly "h" has, after form decoding
// ("+" as space, then %XX), exactly the 16 bytes of `hashText`.
bool queryHashMatches(std::string_view query, std::string_view hashText);

// Form decoding of one value: "+" becomes a space, then each "%" followed by
// two hex digits becomes that byte; other "%" stay as they are.
std::string formDecode(std::string_view value);

}  // namespace mk
