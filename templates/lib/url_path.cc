// url_path.cc: percent-encoding of path segments for addresses in pages.
#include "templates/lib/url_path.h"

#include "support/encode.h"
#include "templates/lib/escape.h"

namespace mk::vimo {

namespace {

// Hands every piece through the page escaper to the page's writer.
class EscapingWriter final : public Writer {
  public:
    explicit EscapingWriter(Writer& out) : out_(out) {}
    Status write(std::string_view bytes) override { return writeEscaped(out_, bytes); }

  private:
    Writer& out_;
};

}  // namespace

Status urlencodePath(Writer& w, std::string_view path) {
    EscapingWriter escaped(w);
    return urlencodeSegments(escaped, path);
}

}  // namespace mk::vimo
