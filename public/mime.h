// mime.h: the extension-to-media-type table (`mimeTypes`) that names the
// content type of built-in files and of files shown from repositories.
//
// Keys are extensions with their leading ".", 2 to 31 bytes, compared byte for
// byte: ".MD" does not find ".md". Media types carry no parameters.
//
//   mediaTypeOfName("src/archive.tar.gz")  -> "application/gzip"
//   mediaTypeOfName(".bashrc")             -> none
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace mk {

struct MimeRow {
    std::string_view extension;  // with the leading "."
    std::string_view mediaType;
};

// The rows, sorted by key length and then by key.
std::span<const MimeRow> mimeTypes();

// The first row of each key length (index = length, 0 to 31); rows of one
// length run up to the first row of a longer key.
std::span<const unsigned short, 32> mimeTypeStarts();

// The extension of a file name: from the last "." of its last path component
// to the end, dot included. Empty when that component has no ".", or when its
// only "." is its first byte (".bashrc"). "archive.tar.gz" gives ".gz".
std::string_view fileExtension(std::string_view name);

// The media type of an extension (with its "."), or none.
std::optional<std::string_view> contentTypeByExtension(std::string_view extension);

// contentTypeByExtension(fileExtension(name)).
std::optional<std::string_view> mediaTypeOfName(std::string_view name);

}  // namespace mk
