// url_path.h: the percent-encoding of names inside page addresses, as
// template helpers.
//
// A name that goes into an address (a file or folder name, a ref, a path)
// may hold "#", "?", "%", a blank or any other byte; HTML escaping alone
// would leave those to be read as a fragment, a query, an escape or the end
// of the address. So in `href`, `action` and `hx-get` each "/"-separated
// segment is percent-encoded with the byte set of `urlencode_component`
// (support/encode.h, the one encoder of the server), the "/" between
// segments kept, and only then HTML-escaped. Repository names are the
// exception: the pages write them as they are, HTML-escaped only.
//
//   urlencodePath(w, "docs/a b#1.md")   writes   docs/a%20b%231.md
//
// Pages do not put addresses together from these pieces themselves: the
// link helpers of lib/links.h write whole addresses. A `Location` header
// takes appendUrlencodedSegments (support/encode.h), which needs no HTML
// escaping.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"
#include "support/writer.h"

namespace mk::vimo {

// Template helper `urlencode_path`: each segment of `path` encoded as by
// `urlencode_component`, the "/" between segments kept, the result
// HTML-escaped (which leaves it as it is: every byte that escaping would
// change is already encoded). Empty segments stay empty: "a//b/" gives
// "a//b/". Never fails but for the writer.
Status urlencodePath(Writer& w, std::string_view path);

// One pass of percent-decoding: "%" and two hex digits become that byte;
// any other byte, a "%" without two digits after it and "+" stay as they
// are. Bytes a decoded escape produced are never read again ("%2541" gives
// "%41"). Never longer than `text`.
std::string percentDecodeOnce(std::string_view text);

// Template helper `urldecode`: percentDecodeOnce, then the result escaped
// as one text (a character spread over several escapes stays whole), its
// line feeds kept.
Status urldecode(Writer& w, std::string_view text);

}  // namespace mk::vimo
