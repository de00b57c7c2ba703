// bytes.h: the template helper `bytes`, a byte count as a short size text
// in a `span` whose tooltip is the exact count.
//
//   bytes(w, 1023)   <span title="1023">1023 B</span>
//   bytes(w, 1088)   <span title="1088">1.063 KiB</span>
//
// From 1024 up the count is divided by the largest power of 1024 it reaches
// (K, M, G, T, P, E) and shown with three decimals, halves rounded up from
// the shortest decimal text of the quotient (so 1.0625 is 1.063, where
// printf's round-half-even would give 1.062). The unit is chosen before
// rounding: 1073741823 bytes is "1024.000 MiB".
#pragma once

#include <cstdint>
#include <string_view>

#include "support/error.h"
#include "support/writer.h"

namespace mk::vimo {

// The text inside the span ("1023 B", "1.063 KiB") into `buf`; returns its
// length. 32 bytes always suffice.
size_t formatByteSize(uint64_t n, char (&buf)[32]);

// `{##bytes n}`.
Status bytes(Writer& w, uint64_t n);

}  // namespace mk::vimo
