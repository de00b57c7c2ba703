// entities.cc: the reverse lookup of named character references.
#include "markdown/entities.h"

#include <algorithm>
#include <array>

namespace mk {

namespace {

constexpr std::array<bool, 128> makePassThrough() {
    std::array<bool, 128> t{};
    for (char c = 'a'; c <= 'z'; ++c) t[static_cast<unsigned char>(c)] = true;
    for (char c = 'A'; c <= 'Z'; ++c) t[static_cast<unsigned char>(c)] = true;
    for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = true;
    for (char c : std::string_view("\n !#%'()*+,-./:=?@[]_`{|}")) t[static_cast<unsigned char>(c)] = true;
    return t;
}

constexpr std::array<bool, 128> kPassThrough = makePassThrough();

}  // namespace

bool isEscapePassThrough(char32_t c) { return c < 128 && kPassThrough[c]; }

const Entity* entityForCodepoint(char32_t c) {
    if (isEscapePassThrough(c)) return nullptr;
    auto index = entityCodepointIndex();
    auto it = std::lower_bound(index.begin(), index.end(), c,
                               [](const EntityIndexEntry& e, char32_t cp) { return e.codepoint < cp; });
    if (it == index.end() || it->codepoint != c) return nullptr;
    return &entityTable()[it->entity];
}

}  // namespace mk
