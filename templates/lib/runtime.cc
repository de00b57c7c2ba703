// runtime.cc: the out-of-line parts of the generated writers' support.
#include "templates/lib/runtime.h"

#include <algorithm>
#include <string>

namespace mk::vimo {

void absentValue(const char* where) {
    panic(std::string("template path reached an absent value at ") + where);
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
    try {
        buf = static_cast<char*>(alloc.allocate(n, 1));
    } catch (const std::bad_alloc&) {
        return Error::OutOfMemory;
    }
    std::copy(formatted.begin(), formatted.end(), buf);
    // The date and the time are joined by a blank on pages, by "T" elsewhere.
    if (n > 10 && buf[10] == 'T') buf[10] = ' ';
    Status s = writeTextValue(w, std::string_view(buf, n));
    alloc.deallocate(buf, n, 1);
    return s;
}

}  // namespace mk::vimo
