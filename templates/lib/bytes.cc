// bytes.cc: the size text of the tree and blob pages.
#include "templates/lib/bytes.h"

#include <charconv>
#include <cstring>

#include "templates/lib/runtime.h"

namespace mk::vimo {

namespace {

// `digits` is the shortest round-trip text of a non-negative double in fixed
// form ("1.0625", "1000", "1.5"). Writes it with exactly three decimals,
// the fourth decimal rounding halves up, into `out`; returns the length.
size_t roundToThreeDecimals(std::string_view digits, char* out) {
    const size_t dot = digits.find('.');
    std::string_view whole = dot == std::string_view::npos ? digits : digits.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view() : digits.substr(dot + 1);

    // Integer part and three decimals as one run of digits, then round.
    char run[32];
    size_t n = 0;
    for (char c : whole) run[n++] = c;
    for (size_t i = 0; i < 3; ++i) run[n++] = i < frac.size() ? frac[i] : '0';
    if (frac.size() > 3 && frac[3] >= '5') {
        size_t i = n;
        while (i > 0) {
            --i;
            if (run[i] == '9') {
                run[i] = '0';
                continue;
            }
            ++run[i];
            break;
        }
        if (i == 0 && run[0] == '0') {  // every digit carried: one more in front
            std::memmove(run + 1, run, n);
            run[0] = '1';
            ++n;
        }
    }
    const size_t wholeLen = n - 3;
    std::memcpy(out, run, wholeLen);
    out[wholeLen] = '.';
    std::memcpy(out + wholeLen + 1, run + wholeLen, 3);
    return wholeLen + 4;
}

}  // namespace

size_t formatByteSize(uint64_t n, char (&buf)[32]) {
    if (n < 1024) {
        auto r = std::to_chars(buf, buf + sizeof buf, n);
        std::memcpy(r.ptr, " B", 2);
        return static_cast<size_t>(r.ptr - buf) + 2;
    }
    static constexpr char kUnits[] = "KMGTPE";
    int unit = 0;
    while (unit < 5 && n >= (uint64_t{1} << (10 * (unit + 2)))) ++unit;
    const double q = static_cast<double>(n) / static_cast<double>(uint64_t{1} << (10 * (unit + 1)));
    char digits[32];
    auto r = std::to_chars(digits, digits + sizeof digits, q, std::chars_format::fixed);
    size_t len = roundToThreeDecimals(std::string_view(digits, static_cast<size_t>(r.ptr - digits)), buf);
    buf[len++] = ' ';
    buf[len++] = kUnits[unit];
    buf[len++] = 'i';
    buf[len++] = 'B';
    return len;
}

Status bytes(Writer& w, uint64_t n) {
    TRY(w.write("<span title=\""));
    TRY(writeIntUnsigned(w, n));
    TRY(w.write("\">"));
    char buf[32];
    TRY(w.write(std::string_view(buf, formatByteSize(n, buf))));
    return w.write("</span>");
}

}  // namespace mk::vimo
