/*
 * Turns a six-character offset into signed quarter hours and stores it in zoneOffset; a value that
 * does not parse leaves zoneOffset as it was.
 */
#include "accounts/timezone.h"

#include "support/datetime.h"

namespace mk {

namespace {

std::optional<int> twoDigits(char a, char b) {
    if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
    return (a - '0') * 10 + (b - '0');
}

}  // namespace

std::optional<int8_t> parseTzOffset(std::optional<std::string_view> v) {
    if (!v || v->size() != 6) return std::nullopt;
    const std::string_view s = *v;
    if ((s[0] != '+' && s[0] != '-') || s[3] != ':') return std::nullopt;
    std::optional<int> hours = twoDigits(s[1], s[2]);
    std::optional<int> minutes = twoDigits(s[4], s[5]);
    if (!hours || !minutes || *hours > 12 || *minutes > 60) return std::nullopt;
    // At most 12 * 4 + 60 / 15 = 52, which fits int8_t. The sign goes on last, so "-03:50" is cut
    // toward zero, to -15.
    int quarters = *hours * 4 + *minutes / 15;
    return static_cast<int8_t>(s[0] == '-' ? -quarters : quarters);
}

void applyTzOffset(std::optional<std::string_view> value) {
    if (std::optional<int8_t> zone = parseTzOffset(value)) zoneOffset = *zone;
}

}  // namespace mk
