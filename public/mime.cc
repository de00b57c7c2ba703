// mime.cc: lookups in the generated media-type table.
#include "public/mime.h"

#include <array>

namespace mk {
namespace {

constexpr MimeRow kRows[] = {
#include "public/mime_table.inc"
};
constexpr size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);

// The row table is sorted by length, so the start of each length is the
// first row at least that long; a length with no rows starts where the next
// one does, and the scan below ends at once.
constexpr std::array<unsigned short, 32> makeStarts() {
    std::array<unsigned short, 32> starts{};
    size_t row = 0;
    for (size_t len = 0; len < 32; len++) {
        while (row < kRowCount && kRows[row].extension.size() < len) row++;
        starts[len] = static_cast<unsigned short>(row);
    }
    return starts;
}

constexpr bool rowsAreOrdered() {
    for (size_t i = 0; i < kRowCount; i++) {
        size_t n = kRows[i].extension.size();
        if (n < 2 || n > 31 || kRows[i].extension[0] != '.') return false;
        if (i > 0 && kRows[i - 1].extension.size() > n) return false;
    }
    return true;
}
static_assert(rowsAreOrdered(), "mime_table.inc must be sorted by key length, keys 2 to 31 bytes");
static_assert(kRowCount < 65535);

constexpr std::array<unsigned short, 32> kStarts = makeStarts();

}  // namespace

std::span<const MimeRow> mimeTypes() { return kRows; }

std::span<const unsigned short, 32> mimeTypeStarts() { return kStarts; }

std::string_view fileExtension(std::string_view name) {
    size_t slash = name.rfind('/');
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    size_t dot = base.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return base.substr(dot);
}

std::optional<std::string_view> contentTypeByExtension(std::string_view extension) {
    size_t n = extension.size();
    if (n < 2 || n > 31) return std::nullopt;
    for (size_t i = kStarts[n]; i < kRowCount && kRows[i].extension.size() == n; i++) {
        if (kRows[i].extension == extension) return kRows[i].mediaType;
    }
    return std::nullopt;
}

std::optional<std::string_view> mediaTypeOfName(std::string_view name) {
    return contentTypeByExtension(fileExtension(name));
}

}  // namespace mk
