// highlight.h: which grammar the browser's syntax highlighter loads for a
// file, chosen from the file's name.
//
//   highlightLanguage("src/Main.PY")   "python"
//   highlightLanguage("Makefile")      "make"
//   highlightLanguage("README")        nullopt   (the page writes "")
//
// The names are the highlighter's own grammar names, so they are a fixed
// vocabulary; the rules are compiled in.
#pragma once

#include <optional>
#include <string_view>

namespace mk {

// Only the part after the last "/" is looked at: a suffix rule (letter case
// ignored), then a few whole file names (letter case counts). The returned
// text is a constant.
std::optional<std::string_view> highlightLanguage(std::string_view path);

// The same with none as "", as the pages take it.
inline std::string_view highlightLanguageOrEmpty(std::string_view path) {
    return highlightLanguage(path).value_or(std::string_view());
}

}  // namespace mk
