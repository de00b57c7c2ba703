/*
 * Strips chunk framing from a body with a byte-level state machine and appends the payload to the
 * caller's string. Pieces may be cut at any point, since all progress lives in state_ and its
 * counters; one decoder therefore serves one body, fed in order. Size lines alternate with data
 * until a zero size leads to the trailers. Running out of input mid-body still counts as success,
 * so the caller must ask done() when the stream ends.
 */
#include "repo/chunked.h"

#include <algorithm>

#include "support/parse.h"

namespace mk {

Status ChunkedDecoder::feed(std::string_view in, std::string& out) {
    size_t i = 0;
    while (i < in.size()) {
        char c = in[i];
        switch (state_) {
            case State::Size: {
                int v = hexDigitValue(c);
                if (v >= 0) {
                    // Leading zeros count too; the value check below would let any number of them
                    // through.
                    if (++digits_ > 16) return Error::InvalidChunkedBody;
                    // "1a" gives 1, then 1 * 16 + 10 = 26. Checking the bound after every digit
                    // keeps the next multiplication far from overflow.
                    size_ = size_ * 16 + static_cast<uint64_t>(v);
                    if (size_ > kMaxChunk) return Error::InvalidChunkedBody;
                    ++i;
                    break;
                }
                if (digits_ == 0) return Error::InvalidChunkedBody;
                // i stays put, so Ext looks at this same character again and counts it in the line
                // length.
                if (c == ';' || c == ' ' || c == '\t') {
                    state_ = State::Ext;
                    lineLen_ = digits_;
                } else if (c == '\r') {
                    state_ = State::SizeLf;
                    ++i;
                } else {
                    return Error::InvalidChunkedBody;
                }
                break;
            }
            case State::Ext:
                // Extensions are skipped; only their length is bounded, and
                // a bare LF or a control byte is not accepted inside them.
                if (c == '\r') state_ = State::SizeLf;
                else if (c == '\n' || (static_cast<unsigned char>(c) < 0x20 && c != '\t'))
                    return Error::InvalidChunkedBody;
                else if (++lineLen_ > kMaxLine) return Error::InvalidChunkedBody;
                ++i;
                break;
            case State::SizeLf:
                if (c != '\n') return Error::InvalidChunkedBody;
                ++i;
                // size_ needs no reset: Data has counted it down to zero before another size line
                // starts.
                digits_ = 0;
                state_ = size_ == 0 ? State::TrailerStart : State::Data;
                break;
            case State::Data: {
                // With 10 bytes due and 4 at hand, 4 are copied and size_ keeps 6 for the next
                // call.
                size_t take = static_cast<size_t>(std::min<uint64_t>(size_, in.size() - i));
                out.append(in.data() + i, take);
                i += take;
                size_ -= take;
                if (size_ == 0) state_ = State::DataCr;
                break;
            }
            case State::DataCr:
                if (c != '\r') return Error::InvalidChunkedBody;
                state_ = State::DataLf;
                ++i;
                break;
            case State::DataLf:
                if (c != '\n') return Error::InvalidChunkedBody;
                state_ = State::Size;
                ++i;
                break;
            case State::TrailerStart:
                if (c == '\r') {
                    state_ = State::FinalLf;
                } else {
                    state_ = State::Trailer;
                    // trailerLen_ is not reset between fields, so the bound covers all trailer
                    // lines together.
                    if (c == '\n' || ++trailerLen_ > kMaxTrailers) return Error::InvalidChunkedBody;
                }
                ++i;
                break;
            case State::Trailer:
                if (c == '\r') state_ = State::TrailerLf;
                else if (c == '\n' || ++trailerLen_ > kMaxTrailers) return Error::InvalidChunkedBody;
                ++i;
                break;
            case State::TrailerLf:
                if (c != '\n') return Error::InvalidChunkedBody;
                state_ = State::TrailerStart;
                ++i;
                break;
            case State::FinalLf:
                if (c != '\n') return Error::InvalidChunkedBody;
                state_ = State::Done;
                ++i;
                break;
            case State::Done:
                return Error::InvalidChunkedBody;
        }
    }
    return {};
}

}  // namespace mk
