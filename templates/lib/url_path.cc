// url_path.cc: percent-encoding of path segments for addresses in pages.
#include "templates/lib/url_path.h"

#include "support/encode.h"
#include "support/parse.h"
#include "templates/lib/escape.h"

namespace mk::vimo {

namespace {

// Hands every piece through the page escaper to the page's writer.
class EscapingWriter final : public Writer {
  public:
    explicit EscapingWriter(Writer& out) : out_(out) {}
    // The encoder may write in several pieces; each is escaped on its own, and an error from the
    // page's writer goes back through the encoder.
    Status write(std::string_view bytes) override { return writeEscaped(out_, bytes); }

  private:
    Writer& out_;
};

}  // namespace

Status urlencodePath(Writer& w, std::string_view path) {
    EscapingWriter escaped(w);
    return urlencodeSegments(escaped, path);
}

std::string percentDecodeOnce(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // The bound keeps both digits inside the text: "%41" has i + 2 = 2 below size 3, while a
        // final "%4" is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2])) {
            if (Result<uint8_t> byte = parseHexByte(text.substr(i + 1, 2)); byte.ok()) {
                out.push_back(static_cast<char>(*byte));
                // Together with the loop's own step this passes the whole escape.
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Decoding comes first so that "%3C" turns into "<" and is then escaped; the other order would let
// it through as markup.
Status urldecode(Writer& w, std::string_view text) { return writeEscaped(w, percentDecodeOnce(text)); }

}  // namespace mk::vimo
