// runtime.cc: the out-of-line parts of the generated writers' support.
#include "templates/lib/runtime.h"

#include <algorithm>
#include <string>

#include "support/log.h"
#include "support/memory.h"

namespace mk::vimo {

namespace {

// The slips of the outermost SlipScope open on this thread; set and
// cleared by that scope alone, so nothing of one request reaches the next.
struct Slips {
    bool open = false;
    const char* firstAt = nullptr;
};
thread_local Slips slips;

}  // namespace

SlipScope::SlipScope() : outermost_(!slips.open) {
    if (outermost_) slips = Slips{true, nullptr};
}

SlipScope::~SlipScope() {
    if (outermost_) slips = Slips{};
}

Status SlipScope::finish() const {
    if (outermost_ && slips.firstAt != nullptr) return Error::AbsentValue;
    return {};
}

void absentValue(const char* where) {
    // One line per writer: a slip inside a loop would otherwise log a line
    // for every row.
    if (slips.firstAt != nullptr) return;
    if (slips.open) slips.firstAt = where;
    log::error("template path reached an absent value at ", where);
}

Status writeIntUnsigned(Writer& w, uint64_t v) {
    char buf[20];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return w.write(std::string_view(buf, r.ptr - buf));
}

Status writeSigned(Writer& w, int64_t v) {
    char buf[21];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return w.write(std::string_view(buf, r.ptr - buf));
}

Status writeDateText(std::pmr::memory_resource& alloc, Writer& w, std::string_view formatted) {
    const size_t n = formatted.size();
    char* buf;
    TRY(catchOutOfMemory([&] { buf = static_cast<char*>(alloc.allocate(n, 1)); }));
    std::copy(formatted.begin(), formatted.end(), buf);
    // The date and the time are joined by a blank on pages, by "T" elsewhere.
    if (n > 10 && buf[10] == 'T') buf[10] = ' ';
    Status s = writeTextValue(w, std::string_view(buf, n));
    alloc.deallocate(buf, n, 1);
    return s;
}

}  // namespace mk::vimo
