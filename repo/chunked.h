// chunked.h: the chunked transfer coding of request bodies, which git uses
// for large pushes, decoded incrementally as the bytes arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace mk {

// The chunked transfer coding (RFC 9112 7.1), decoded incrementally and
// strictly: hex sizes (at most 2^40), optional extensions, CRLF after every
// size line and every chunk's data, trailer fields skipped, the final CRLF.
// Anything else is InvalidChunkedBody.
class ChunkedDecoder {
  public:
    static constexpr uint64_t kMaxChunk = uint64_t(1) << 40;
    static constexpr size_t kMaxLine = 4096;     // a size line with extensions
    static constexpr size_t kMaxTrailers = 65536;

    // Consumes all of `in`, appending the data bytes to `out`. Bytes after
    // the end of the body are an error.
    Status feed(std::string_view in, std::string& out);
    bool done() const { return state_ == State::Done; }

  private:
    enum class State { Size, Ext, SizeLf, Data, DataCr, DataLf, TrailerStart, Trailer, TrailerLf, FinalLf, Done };
    State state_ = State::Size;
    uint64_t size_ = 0;
    size_t digits_ = 0;
    size_t lineLen_ = 0;
    size_t trailerLen_ = 0;
};

}  // namespace mk
