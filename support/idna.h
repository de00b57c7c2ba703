// idna.h: UTS #46 processing of domain names (IDNA), the Unicode half of the
// URL Standard's "domain to ASCII".
//
// The settings are those the URL Standard uses when it is not strict:
// nontransitional, CheckBidi and CheckJoiners on, CheckHyphens and
// UseSTD3ASCIIRules off, no DNS length limits (empty labels and labels of any
// length pass), invalid Punycode an error. Beyond UTS #46 the label check also
// applies the IDNA2008 context rules for MIDDLE DOT, GREEK LOWER NUMERAL SIGN
// and HEBREW PUNCTUATION GERESH / GERSHAYIM.
//
//   idnaToAscii("B\u00fccher.de")        // "xn--bcher-kva.de"
//   idnaToAscii("xn--zca.EXAMPLE")       // "xn--zca.example"
//   idnaToAscii("a\u200cb")              // IDNAFailure (CheckJoiners)
//   idnaProcess("xn--bcher-kva.de")      // "b\u00fccher.de"
//
// The host parser calls idnaToAscii on the percent-decoded host text and
// then makes its own ASCII checks (empty result, forbidden domain code
// points, ends-in-a-number and IPv4).
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace mk {

// UTS #46 processing: map (idnaLookup), normalise to NFC, split at ".",
// decode every "xn--" label, check every label. The result is the domain in
// Unicode (UTF-8), labels joined by ".". `domain` should be valid UTF-8;
// ill-formed input fails. Errors: IDNAFailure (nothing says which rule).
Result<std::string> idnaProcess(std::string_view domain);

// idnaProcess, then every label holding a non-ASCII code point is written as
// "xn--" and its Punycode; all-ASCII labels and empty labels stay as they are.
// The result may be empty (input of ignored code points only) and is not yet
// checked for forbidden domain code points: both are the host parser's.
// Errors: IDNAFailure, also when the Punycode encoder would overflow.
Result<std::string> idnaToAscii(std::string_view domain);

// The UTS #46 validity criteria, with the settings above, for one label of a
// processed domain (no "."); `bidiDomain` is whether any code point of the
// whole domain has Bidi class R, AL or AN. An empty label passes.
// Allocates only when a label must be compared with its own NFC.
Status checkLabel(std::u32string_view label, bool bidiDomain);

}  // namespace mk
