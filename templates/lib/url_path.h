// url_path.h: addresses inside pages and headers.
//
// A name that goes into an address (a file or folder name, a ref, a path)
// may hold "#", "?", "%", a blank or any other byte; HTML escaping alone
// would leave those to be read as a fragment, a query, an escape or the end
// of the address. So in `href`, `action`, `hx-get` and `Location` each "/"-
// separated segment is percent-encoded, the "/" between segments kept, and
// only then (in pages) HTML-escaped. Repository names are the exception:
// the pages write them as they are, HTML-escaped only.
//
//   urlencodePath(w, "docs/a b#1.md")   writes   docs/a%20b%231.md
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"
#include "support/writer.h"

namespace mk::vimo {

// True for the bytes that a path segment carries percent-encoded: every byte
// but ASCII letters, digits and - . _ ~ ! ' ( ) *.
//
// The template library's own copy of the support library's reserved-byte
// set, kept here until that one lands; the set is the same.
bool isUrlReservedByte(unsigned char b);

// Template helper `urlencode_component`: writes `text` with every reserved
// byte as "%" and two upper-case hex digits, "/" included. Never fails but
// for the writer. Its output needs no HTML escaping.
Status urlencodeComponent(Writer& w, std::string_view text);

// Template helper `urlencode_path`: each segment of `path` encoded as by
// urlencodeComponent, the "/" between segments kept, the result HTML-escaped
// (which leaves it as it is: every byte that escaping would change is
// already encoded). Empty segments stay empty: "a//b/" gives "a//b/".
Status urlencodePath(Writer& w, std::string_view path);

// The same encoding appended to a header value (a `Location`): no HTML
// escaping, and never a CR or LF in the result.
void appendUrlPath(std::string& out, std::string_view path);

}  // namespace mk::vimo
