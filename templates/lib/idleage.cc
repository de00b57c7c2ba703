// idleage.cc: the relative-time helper.
#include "templates/lib/idleage.h"

#include <time.h>

#include "templates/lib/pieces.h"
#include "templates/lib/runtime.h"

namespace mk::vimo {

namespace {

struct Unit {
    int64_t length;           // milliseconds
    std::string_view plural;  // the singular is this without its "s"
};

// Each unit covers the ages from its length up to the next unit's length.
constexpr Unit kUnits[] = {
    {1000, "seconds"},
    {60'000, "minutes"},
    {3'600'000, "hours"},
    {86'400'000, "days"},
    {2'592'000'000, "months"},   // 30 days
    {31'104'000'000, "years"},   // 360 days
};

}  // namespace

uint64_t realtimeMillis() {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000;
}

namespace {

// The phrase after the opening of the element: the class, ">", the words,
// the closing tag. `dataInt`: the cell's sort key before the class.
Status writeAge(std::pmr::memory_resource& alloc, Writer& w, std::string_view formatted, int64_t ageMs, bool cell) {
    // The magnitude as unsigned, so that the most negative age is no fault.
    const uint64_t a = ageMs < 0 ? 0 - static_cast<uint64_t>(ageMs) : static_cast<uint64_t>(ageMs);

    TRY(w.write(cell ? "<td" : "<span"));
    TRY(attrOpen_title(w));
    TRY(writeDateText(alloc, w, formatted));
    TRY(w.write("\""));
    if (cell) {
        TRY(w.write(" data-int=\""));
        if (ageMs < 0) TRY(w.write("-"));
        TRY(writeIntUnsigned(w, a));
        TRY(w.write("\""));
    }
    auto close = [&]() { return cell ? closeTag_td(w) : closeTag_span(w); };
    if (a < 1000) {
        TRY(attr_class_idleageMilliseconds(w));
        TRY(w.write(">Now"));
        return close();
    }
    const Unit* unit = &kUnits[0];
    for (const Unit& u : kUnits)
        if (a >= static_cast<uint64_t>(u.length)) unit = &u;
    const uint64_t count = a / static_cast<uint64_t>(unit->length);

    TRY(attrOpen_class(w));
    TRY(w.write("idleage "));
    TRY(w.write(unit->plural));
    TRY(w.write("\">"));
    if (ageMs < 0) TRY(w.write("in "));
    TRY(writeIntUnsigned(w, count));
    TRY(w.write(" "));
    TRY(w.write(count == 1 ? unit->plural.substr(0, unit->plural.size() - 1) : unit->plural));
    if (ageMs > 0) TRY(w.write(" ago"));
    return close();
}

}  // namespace

Status writeIdleAge(std::pmr::memory_resource& alloc, Writer& w, std::string_view formatted, int64_t ageMs) {
    return writeAge(alloc, w, formatted, ageMs, false);
}

Status writeIdleAgeCell(std::pmr::memory_resource& alloc, Writer& w, std::string_view formatted, int64_t ageMs) {
    return writeAge(alloc, w, formatted, ageMs, true);
}

int64_t ageMillis(int64_t now, int64_t then) {
    int64_t age;
    if (__builtin_sub_overflow(now, then, &age)) return then > 0 ? INT64_MIN : INT64_MAX;
    return age;
}

}  // namespace mk::vimo
